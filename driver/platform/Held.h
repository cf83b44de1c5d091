// An object a lookup handed out under its map's lock with a reference taken:
// it stays whole until the holder lets it go, whoever removes it from the map
// meanwhile. T provides release(), which frees it with the last reference.
#pragma once

template <class T>
class Held {
public:
    Held() = default;
    ~Held() { reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& other) noexcept : object(other.object) { other.object = nullptr; }
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            object = other.object;
            other.object = nullptr;
        }
        return *this;
    }

    // Wraps a reference the caller has already taken (under the map's lock).
    static Held adopt(T* taken) {
        Held h;
        h.object = taken;
        return h;
    }

    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    bool operator==(const T* other) const { return object == other; }
    bool operator==(const Held& other) const { return object == other.object; }

    // Hands the reference to a holder that releases it itself (a request
    // built on the object).
    T* detach() {
        T* t = object;
        object = nullptr;
        return t;
    }
    void reset() {
        if (object != nullptr) {
            T* t = object;
            object = nullptr;
            t->release();
        }
    }

private:
    T* object = nullptr;
};
