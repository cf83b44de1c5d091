// The base of the engine's long-lived objects: managers, timer events,
// memory blocks. Its one virtual operation does nothing here; objects whose
// life ends (requests) give it their own meaning.
#pragma once

class QobObject {
public:
    virtual void destroy() {}

protected:
    QobObject() = default;
    ~QobObject() = default;
    QobObject(const QobObject&) = default;
    QobObject& operator=(const QobObject&) = default;
};
