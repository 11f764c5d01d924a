// ISigningComponent: the signing component's dual interface, declared from the member
// table so that its vtable order is the table's order.
#pragma once

#include "Component/Com.h"
#include "Component/SigningMembers.h"

// {97A10DCF-A8AA-806F-1239-AB90AD69A986}
extern const CLSID CLSID_SigningComponent;
// {93E3F694-61F0-E7E4-86BD-6405A43FD7B2}
extern const IID IID_ISigningComponent;

constexpr int kSigningMemberCount = 116;
// Slots before the first member: IUnknown's three and IDispatch's four.
constexpr int kSigningFirstSlot = 7;

// A table entry's parameters, "(T(bData), I(flags), OUT_TEXT)", as C++ lists:
//   VELANTO_SIGNING_PARAMETERS(params)  BSTR bData, int flags, BSTR* result
//   VELANTO_SIGNING_TYPES(params)       BSTR, int, BSTR*
//   VELANTO_SIGNING_ARGUMENTS(params)   bData, flags, result
// Each parameter is read by pasting it onto VELANTO_SIGNING_KIND_, so T, I, V and OUT_* must
// not be macros where these expand.
#define VELANTO_SIGNING_PARAMETERS(params) VELANTO_SIGNING_MAP(VELANTO_SIGNING_PARAMETER, params)
#define VELANTO_SIGNING_TYPES(params) VELANTO_SIGNING_MAP(VELANTO_SIGNING_TYPE, params)
#define VELANTO_SIGNING_ARGUMENTS(params) VELANTO_SIGNING_MAP(VELANTO_SIGNING_ARGUMENT, params)
// Every member as a method row, a property as its get_ and put_ accessors:
//   #define VELANTO_SIGNING_METHOD_ROW(order, index, name, params) ...
//   VELANTO_SIGNING_EVERY_METHOD()
//   #undef VELANTO_SIGNING_METHOD_ROW
#define VELANTO_SIGNING_EVERY_METHOD()                                                             \
    VELANTO_SIGNING_MEMBERS(VELANTO_SIGNING_METHOD_ROW, VELANTO_SIGNING_ACCESSOR_ROWS)
#define VELANTO_SIGNING_ACCESSOR_ROWS(getOrder, putOrder, name, kind, ...)                         \
    VELANTO_SIGNING_METHOD_ROW(getOrder, , get_##name, VELANTO_SIGNING_GET_##kind)                 \
    VELANTO_SIGNING_METHOD_ROW(putOrder, , put_##name, VELANTO_SIGNING_PUT_##kind)
// A property's accessors in the same notation, by its kind.
#define VELANTO_SIGNING_GET_TEXT (OUT_TEXT)
#define VELANTO_SIGNING_PUT_TEXT (T(value))
#define VELANTO_SIGNING_GET_INT (OUT_NUMBER)
#define VELANTO_SIGNING_PUT_INT (I(value))

#define VELANTO_SIGNING_KIND_T(key) (BSTR, key)
#define VELANTO_SIGNING_KIND_I(key) (int, key)
#define VELANTO_SIGNING_KIND_V(key) (VARIANT, key)
#define VELANTO_SIGNING_KIND_OUT_TEXT (BSTR*, result)
#define VELANTO_SIGNING_KIND_OUT_NUMBER (int*, result)
#define VELANTO_SIGNING_KIND_OUT_LIST (VARIANT*, result)
#define VELANTO_SIGNING_PARAMETER(a)                                                               \
    VELANTO_SIGNING_APPLY(VELANTO_SIGNING_PARAMETER_, VELANTO_SIGNING_KIND_##a)
#define VELANTO_SIGNING_PARAMETER_(type, name) type name
#define VELANTO_SIGNING_TYPE(a)                                                                    \
    VELANTO_SIGNING_APPLY(VELANTO_SIGNING_TYPE_, VELANTO_SIGNING_KIND_##a)
#define VELANTO_SIGNING_TYPE_(type, name) type
#define VELANTO_SIGNING_ARGUMENT(a)                                                                \
    VELANTO_SIGNING_APPLY(VELANTO_SIGNING_ARGUMENT_, VELANTO_SIGNING_KIND_##a)
#define VELANTO_SIGNING_ARGUMENT_(type, name) name
#define VELANTO_SIGNING_APPLY(f, pair) f pair
// F applied to each parameter of a list of one to twelve.
#define VELANTO_SIGNING_MAP(F, params) VELANTO_SIGNING_EACH(F, VELANTO_SIGNING_UNWRAP params)
#define VELANTO_SIGNING_UNWRAP(...) __VA_ARGS__
#define VELANTO_SIGNING_EACH(F, ...)                                                               \
    VELANTO_SIGNING_CAT(VELANTO_SIGNING_EACH_, VELANTO_SIGNING_COUNT(__VA_ARGS__))(F, __VA_ARGS__)
#define VELANTO_SIGNING_COUNT(...)                                                                 \
    VELANTO_SIGNING_COUNT_(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
#define VELANTO_SIGNING_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, n, ...) n
#define VELANTO_SIGNING_CAT(a, b) VELANTO_SIGNING_CAT_(a, b)
#define VELANTO_SIGNING_CAT_(a, b) a##b
#define VELANTO_SIGNING_EACH_1(F, a) F(a)
#define VELANTO_SIGNING_EACH_2(F, a, ...) F(a), VELANTO_SIGNING_EACH_1(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_3(F, a, ...) F(a), VELANTO_SIGNING_EACH_2(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_4(F, a, ...) F(a), VELANTO_SIGNING_EACH_3(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_5(F, a, ...) F(a), VELANTO_SIGNING_EACH_4(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_6(F, a, ...) F(a), VELANTO_SIGNING_EACH_5(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_7(F, a, ...) F(a), VELANTO_SIGNING_EACH_6(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_8(F, a, ...) F(a), VELANTO_SIGNING_EACH_7(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_9(F, a, ...) F(a), VELANTO_SIGNING_EACH_8(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_10(F, a, ...) F(a), VELANTO_SIGNING_EACH_9(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_11(F, a, ...) F(a), VELANTO_SIGNING_EACH_10(F, __VA_ARGS__)
#define VELANTO_SIGNING_EACH_12(F, a, ...) F(a), VELANTO_SIGNING_EACH_11(F, __VA_ARGS__)

struct ISigningComponent : IDispatch {
#define VELANTO_SIGNING_METHOD_ROW(order, index, name, params)                                     \
    virtual HRESULT STDMETHODCALLTYPE name(VELANTO_SIGNING_PARAMETERS(params)) = 0;
    VELANTO_SIGNING_EVERY_METHOD()
#undef VELANTO_SIGNING_METHOD_ROW
};

// Optional: a component that offers it is told which page its calls come from, so that its
// dialogs can name the page. The adapter tells it once, when the session opens; the first
// origin stays. S_OK when taken, S_FALSE when an origin was already set.
// {5B1E63A2-7C0D-4F19-9A3E-2D84C6F1B0E7}
extern const IID IID_IPageOrigin;
struct IPageOrigin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetPageOrigin(BSTR origin) = 0;
};

// Each member's place in the vtable, by name: SigningOrder::QvCAPISign is 1,
// SigningOrder::get_HashAlgorithm 64.
namespace SigningOrder {
#define VELANTO_ORDER_METHOD(order, index, name, params) name = order,
#define VELANTO_ORDER_PROPERTY(getOrder, putOrder, name, ...)                                      \
    get_##name = getOrder, put_##name = putOrder,
enum : int { VELANTO_SIGNING_MEMBERS(VELANTO_ORDER_METHOD, VELANTO_ORDER_PROPERTY) };
#undef VELANTO_ORDER_PROPERTY
#undef VELANTO_ORDER_METHOD
} // namespace SigningOrder

// The member's name ("QvCAPISign", "get_HashAlgorithm"); null outside 1 .. 116.
const char* signingMemberName(int order);
