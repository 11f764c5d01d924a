// A base for a test double of ISigningComponent: every member of the table forwards to
// Impl::call(order, arguments...), so one template handles all of them.
#pragma once

#include "Component/SigningComponentBase.h"

template <class Impl>
class ForwardingComponent : public SigningComponentRoot<Impl> {
  public:
#define VELANTO_SIGNING_METHOD_ROW(order, index, name, params)                                     \
    HRESULT STDMETHODCALLTYPE name(VELANTO_SIGNING_PARAMETERS(params)) override {                  \
        return static_cast<Impl*>(this)->call(order, VELANTO_SIGNING_ARGUMENTS(params));           \
    }
    VELANTO_SIGNING_EVERY_METHOD()
#undef VELANTO_SIGNING_METHOD_ROW
};
