// Bases for implementations of ISigningComponent: SigningComponentRoot serves IUnknown and
// IDispatch; SigningComponentBase adds every member of the table answering E_NOTIMPL, so an
// implementation overrides just the members it serves.
#pragma once

#include "Component/SigningComponent.h"

#include <atomic>

// IUnknown (reference counted; the object deletes itself) and an IDispatch without type
// information: callers use the vtable.
template <class Impl>
class SigningComponentRoot : public ISigningComponent {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ISigningComponent) {
            *object = static_cast<ISigningComponent*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete static_cast<Impl*>(this);
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

  private:
    std::atomic<ULONG> references_{1};
};

template <class Impl>
class SigningComponentBase : public SigningComponentRoot<Impl> {
  public:
#define VELANTO_SIGNING_METHOD_ROW(order, index, name, params)                                     \
    HRESULT STDMETHODCALLTYPE name(VELANTO_SIGNING_TYPES(params)) override {                       \
        return static_cast<Impl*>(this)->unserved();                                               \
    }
    VELANTO_SIGNING_EVERY_METHOD()
#undef VELANTO_SIGNING_METHOD_ROW

    // What every member left to the base answers; an implementation may hide it (publicly)
    // to note the refusal too.
    HRESULT unserved() {
        return E_NOTIMPL;
    }
};

// The class factory of an in-process server.
template <class Object>
class ComClassFactory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Object* created = new (std::nothrow) Object();
        if (!created) return E_OUTOFMEMORY;
        HRESULT hr = created->QueryInterface(riid, object);
        created->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  private:
    std::atomic<ULONG> references_{1};
};

// The body of DllGetClassObject for a server of one class.
template <class Object>
HRESULT serveClassObject(REFCLSID served, REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) ComClassFactory<Object>();
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}
