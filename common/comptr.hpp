#pragma once

// Reference-counting helpers over IUnknown: the two assignment routines of the layer and a small owner
// that releases its reference at the end of its scope.

#include <utility>

#include "common/cvcom.hpp"

// Stores `object` in *target: AddRef on the new object first, then Release on the old one, so assigning
// the object already held keeps it alive. E_POINTER for a null target; S_OK for a non-null object,
// S_FALSE for null.
template <class T>
int32_t comPtrAssign(T** target, T* object) {
    if (target == nullptr) return E_POINTER;
    if (object != nullptr) object->AddRef();
    T* old = *target;
    *target = object;
    if (old != nullptr) old->Release();
    return object != nullptr ? S_OK : S_FALSE;
}

// Queries `object` for `iid` straight into *target (null when it fails), then releases the previous
// content. Without an object the previous content is released, the target cleared, S_FALSE answered.
template <class T>
int32_t comQIPtrAssign(T** target, IUnknown* object, const IID& iid) {
    if (target == nullptr) return E_POINTER;
    T* old = *target;
    int32_t status = S_FALSE;
    if (object != nullptr) {
        void* queried = nullptr;
        status = object->QueryInterface(iid, &queried);
        *target = status >= 0 ? static_cast<T*>(queried) : nullptr;
    } else {
        *target = nullptr;
    }
    if (old != nullptr) old->Release();
    return status;
}

namespace crv {

// Owns one reference on a component object.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Adopts a reference the caller already owns (as handed out by a factory).
    explicit ComPtr(T* adopted) : object_(adopted) {}
    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_) object_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (object_) std::exchange(object_, nullptr)->Release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives the reference up to the caller.
    T* detach() { return std::exchange(object_, nullptr); }

    // The out reference of a factory call: CvCreateInstance(ptr.out(), ...) adopts the new object.
    class Out {
    public:
        explicit Out(ComPtr& owner) : owner_(owner) {}
        ~Out() { owner_ = ComPtr(static_cast<T*>(raw_)); }
        operator IUnknown*&() { return raw_; }

    private:
        ComPtr& owner_;
        IUnknown* raw_ = nullptr;
    };
    Out out() {
        reset();
        return Out(*this);
    }

private:
    T* object_ = nullptr;
};

}  // namespace crv
