/*
 * Checks generic stub functions that can fill slots of an interface table whatever their
 * signature. A constant table is built from them, then called through its slots with differing
 * arguments, and the stubs are also called directly. The aborting stub is tested separately, as
 * each call to it ends the process.
 */
#include <gtest/gtest.h>

#include "utils/stubs.h"

namespace {

struct Thing {
    int id;
};

// A table with slots of assorted signatures, as interface tables have.
struct ThingVtable {
    bool (*ready)(Thing *);
    bool (*accepts)(Thing *, int, const char *);
    bool (*busy)(const Thing &);
    Thing *(*parent)(Thing *);
    int (*count)(Thing *, unsigned long long);
    long long (*dialog)(void *, unsigned, unsigned long long, long long);
    const char *(*label)();
    void (*never)(Thing *, double);
    int (*never_value)(Thing *);
};

// The type of each slot selects the matching instance of the stub, so one name serves several
// parameter lists and return types, and no casts are needed.
const ThingVtable stub_vtable = {
    .ready = stub_return_true,
    .accepts = stub_return_false,
    .busy = stub_return_true,
    .parent = stub_return_null,
    .count = stub_return_null,
    .dialog = stub_return_null,
    .label = stub_return_null,
    .never = unreachable_abort,
    .never_value = unreachable_abort,
};

TEST(Stubs, FillSlotsOfAnySignature)
{
    Thing thing{1};
    Thing *t = &thing;
    EXPECT_TRUE(stub_vtable.ready(t));
    EXPECT_FALSE(stub_vtable.accepts(t, 3, "x"));
    EXPECT_TRUE(stub_vtable.busy(thing));
    EXPECT_EQ(stub_vtable.parent(t), nullptr);
    EXPECT_EQ(stub_vtable.count(t, 99), 0);
    EXPECT_EQ(stub_vtable.dialog(nullptr, 0x110, 1, 2), 0);
    EXPECT_EQ(stub_vtable.label(), nullptr);
}

TEST(Stubs, DirectCalls)
{
    EXPECT_TRUE(stub_return_true());
    EXPECT_FALSE(stub_return_false());
    EXPECT_TRUE(stub_return_true(1, "two", 3.0));
    // A direct call offers no slot type to deduce the result from, so it is named explicitly.
    EXPECT_EQ(stub_return_null<int>(), 0);
    EXPECT_EQ(stub_return_null<const char *>(5), nullptr);
    bool (*plain)() = stub_return_false;
    EXPECT_FALSE(plain());
}

#ifndef _WIN32
TEST(StubsDeathTest, UnreachableAborts)
{
    EXPECT_DEATH(unreachable_abort(), "");
    EXPECT_DEATH(stub_vtable.never(nullptr, 1.5), "");
    // The slot returns int, but the stub aborts before any value is needed.
    EXPECT_DEATH(stub_vtable.never_value(nullptr), "");
}
#endif

}  // namespace
