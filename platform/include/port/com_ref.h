// One counted reference on a COM-style object (AddRef/Release), given back
// when the holder goes: the code that keeps an interface pointer for a while
// holds it here instead of pairing AddRef and Release by hand on every path.
// A holder is used on one thread at a time; the object's own count is what
// may be shared.
#pragma once

#include <utility>

namespace port {

template <class T>
class CComRef {
public:
    CComRef() = default;
    // Takes a reference of its own on p (none when p is null).
    explicit CComRef(T* p) : m_p(p)
    {
        if (m_p != nullptr) {
            m_p->AddRef();
        }
    }
    CComRef(const CComRef& other) : CComRef(other.m_p) {}
    CComRef(CComRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    CComRef& operator=(CComRef other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~CComRef() { Reset(); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Gives the reference back; the holder is empty afterwards.
    void Reset()
    {
        if (T* p = std::exchange(m_p, nullptr)) {
            p->Release();
        }
    }
    // For a call that hands out an interface with one reference already taken
    // through an out-parameter: the holder adopts that reference.
    T** Receive()
    {
        Reset();
        return &m_p;
    }
    // Hands the reference on to a caller's out-parameter; the holder is empty.
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

}  // namespace port
