#pragma once
// The core's objects as the user interface holds them: a handle is the
// address of an intrusively counted Object (so it is even), and each handle
// the user interface holds is one reference. Counts are atomic: any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavelin::ffi {

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    // Adds one reference; a count that would overflow stops the process.
    void retain() const;
    // Drops one reference; the last one destroys the object.
    void release() const;

private:
    mutable std::atomic<std::uint64_t> references_{1};
};

// One counted reference to a T.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref& other) : object_(other.object_)
    {
        if (object_)
            object_->retain();
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref()
    {
        if (object_)
            object_->release();
    }

    // Takes over one reference the caller holds.
    [[nodiscard]] static Ref adopt(T* object)
    {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Gives the reference away.
    [[nodiscard]] T* leak() { return std::exchange(object_, nullptr); }

    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <class T, class... Args>
[[nodiscard]] Ref<T> make_ref(Args&&... args)
{
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// Hands the reference to the user interface as a handle.
template <class T>
[[nodiscard]] std::uint64_t into_handle(Ref<T> object)
{
    return reinterpret_cast<std::uintptr_t>(static_cast<const Object*>(object.leak()));
}

// The Object a handle names, or nullptr for 0 and odd handles, which no core
// object has.
[[nodiscard]] Object* object_of(std::uint64_t handle);

// A handle an export received: one reference it consumes whatever happens.
// It is dropped with this argument unless taken.
class HandleArg {
public:
    explicit HandleArg(std::uint64_t handle) : handle_(handle) {}
    HandleArg(const HandleArg&) = delete;
    HandleArg& operator=(const HandleArg&) = delete;
    ~HandleArg();

    // The reference as a T; throws std::invalid_argument naming `name` when
    // the handle names no core object of that class (the reference is then
    // still dropped with this argument).
    template <class T>
    [[nodiscard]] Ref<T> take(const char* name, const char* class_name)
    {
        auto* object = dynamic_cast<T*>(object_of(handle_));
        if (object == nullptr)
            throw std::invalid_argument(std::string(name) + ": not a handle of a " + class_name);
        handle_ = 0;
        return Ref<T>::adopt(object);
    }

private:
    std::uint64_t handle_;
};

// Adds one reference to the T a handle names; fails as HandleArg::take does.
template <class T>
[[nodiscard]] std::uint64_t clone_handle(std::uint64_t handle, const char* class_name)
{
    auto* object = dynamic_cast<T*>(object_of(handle));
    if (object == nullptr)
        throw std::invalid_argument(std::string("handle: not a handle of a ") + class_name);
    object->retain();
    return handle;
}

}  // namespace tavelin::ffi
