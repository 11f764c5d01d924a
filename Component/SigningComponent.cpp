/*
 * Defines the signing component's class and interface identifiers and maps a member's vtable order
 * to its name. Both the name array and the order list are expanded from the
 * VELANTO_SIGNING_MEMBERS table. A compile-time check requires the table's orders to run 1 to
 * kSigningMemberCount in sequence, which keeps each array position equal to its order.
 */
#include "Component/SigningComponent.h"

const CLSID CLSID_SigningComponent = {
    0x97A10DCF, 0xA8AA, 0x806F, {0x12, 0x39, 0xAB, 0x90, 0xAD, 0x69, 0xA9, 0x86}};
const IID IID_ISigningComponent = {
    0x93E3F694, 0x61F0, 0xE7E4, {0x86, 0xBD, 0x64, 0x05, 0xA4, 0x3F, 0xD7, 0xB2}};

const IID IID_IPageOrigin = {
    0x5B1E63A2, 0x7C0D, 0x4F19, {0x9A, 0x3E, 0x2D, 0x84, 0xC6, 0xF1, 0xB0, 0xE7}};

const char* signingMemberName(int order) {
    // Slot 0 is null, so kNames[order] is the name for that order. A property takes two slots, its
    // get_ and put_ accessors.
    static const char* const kNames[kSigningMemberCount + 1] = {
        nullptr,
#define VELANTO_NAME_METHOD(order, index, name, params) #name,
#define VELANTO_NAME_PROPERTY(getOrder, putOrder, name, ...) "get_" #name, "put_" #name,
        VELANTO_SIGNING_MEMBERS(VELANTO_NAME_METHOD, VELANTO_NAME_PROPERTY)
#undef VELANTO_NAME_PROPERTY
#undef VELANTO_NAME_METHOD
    };
    return order >= 1 && order <= kSigningMemberCount ? kNames[order] : nullptr;
}

namespace {

// The table lists the members in vtable order without gaps: 1, 2, ... 116.
constexpr int kTableOrders[] = {
#define VELANTO_ORDER_OF_METHOD(order, index, name, params) order,
#define VELANTO_ORDER_OF_PROPERTY(getOrder, putOrder, name, ...) getOrder, putOrder,
    VELANTO_SIGNING_MEMBERS(VELANTO_ORDER_OF_METHOD, VELANTO_ORDER_OF_PROPERTY)
#undef VELANTO_ORDER_OF_PROPERTY
#undef VELANTO_ORDER_OF_METHOD
};

// Fails the build on any gap, duplicate or reordering, or when the count differs from
// kSigningMemberCount.
constexpr bool ordersAreContiguous() {
    for (int i = 0; i < kSigningMemberCount; ++i)
        if (kTableOrders[i] != i + 1) return false;
    return sizeof(kTableOrders) / sizeof(kTableOrders[0]) == kSigningMemberCount;
}
static_assert(ordersAreContiguous(), "the member table must list orders 1 to 116 in sequence");

} // namespace
