// A base for a test double of ISigningComponent: every member of the table forwards to
// Impl::call(order, arguments...), so one template handles all of them.
#pragma once

#include "Component/SigningComponentBase.h"

template <class Impl>
class ForwardingComponent : public SigningComponentRoot<Impl> {
  public:
#define VELANTO_FORWARD_METHOD(order, index, name, params)                                         \
    HRESULT STDMETHODCALLTYPE name(VELANTO_SIGNING_PARAMETERS(params)) override {                  \
        return static_cast<Impl*>(this)->call(order, VELANTO_SIGNING_ARGUMENTS(params));           \
    }
#define VELANTO_FORWARD_PROPERTY(getOrder, putOrder, name, kind, ...)                              \
    VELANTO_FORWARD_METHOD(getOrder, , get_##name, VELANTO_SIGNING_GET_##kind)                     \
    VELANTO_FORWARD_METHOD(putOrder, , put_##name, VELANTO_SIGNING_PUT_##kind)
    VELANTO_SIGNING_MEMBERS(VELANTO_FORWARD_METHOD, VELANTO_FORWARD_PROPERTY)
#undef VELANTO_FORWARD_PROPERTY
#undef VELANTO_FORWARD_METHOD
};
