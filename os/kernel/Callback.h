// A move-only `void()` callable for the machine's queued work and timed events. Almost every
// one the stand-in and the device models queue is a lambda holding a pointer, a generation and
// a shared pointer or two: held in place here, where std::function would take each of them to
// the heap and back once per request.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace hbxos {

class Callback {
public:
    // Room for a lambda holding this, two shared pointers and a few words besides.
    static constexpr size_t kInlineBytes = 64;

    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}

    template <class F, class D = std::decay_t<F>,
              std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_v<D&>, int> = 0>
    Callback(F&& f) {
        if constexpr (fitsInline<D>()) {
            ::new (static_cast<void*>(store_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            heap() = new D(std::forward<F>(f));
            ops_ = &kHeapOps<D>;
        }
    }

    Callback(Callback&& other) noexcept { take(other); }
    Callback& operator=(Callback&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(store_); }
    void reset() noexcept {
        if (ops_ != nullptr) {
            ops_->destroy(store_);
            ops_ = nullptr;
        }
    }

private:
    struct Ops {
        void (*call)(void* store);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void* store) noexcept;
    };

    template <class D>
    static constexpr bool fitsInline() {
        return sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<D>;
    }

    template <class D>
    static constexpr Ops kInlineOps{
        [](void* s) { (*static_cast<D*>(s))(); },
        [](void* to, void* from) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* s) noexcept { static_cast<D*>(s)->~D(); },
    };

    template <class D>
    static constexpr Ops kHeapOps{
        [](void* s) { (**static_cast<D**>(s))(); },
        [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* s) noexcept { delete *static_cast<D**>(s); },
    };

    void*& heap() { return *reinterpret_cast<void**>(store_); }
    void take(Callback& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->move(store_, other.store_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char store_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

}  // namespace hbxos
