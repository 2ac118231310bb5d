/*
 * Checks that nested runtime startups and shutdowns balance, and which kind a TVarRec gets from
 * the C++ type it is built from.
 */
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/var_rec.h"

using namespace orvid::base;

TEST(Runtime, StartupNests) {
    ASSERT_TRUE(runtime_started());  // the test main started it
    // This inner pair runs inside the one opened by the test main, so its shutdown must leave the
    // runtime started.
    runtime_startup();
    runtime_shutdown();
    EXPECT_TRUE(runtime_started()) << "only the outermost shutdown may act";
}

TEST(VarRec, KindsFromCppTypes) {
    struct Case { TVarRec v; VarKind kind; const char* why; };
    // The type decides, not the value: every uint32_t becomes Int64, because one like 4000000000
    // exceeds the signed 32-bit maximum of 2147483647.
    const Case cases[] = {
        {TVarRec(3), VarKind::Integer, "int is Integer"},
        {TVarRec(uint32_t{4000000000u}), VarKind::Int64, "unsigned 32-bit may not fit Integer"},
        {TVarRec(int64_t{1}), VarKind::Int64, "64-bit stays Int64"},
        {TVarRec(true), VarKind::Boolean, "bool"},
        {TVarRec('A'), VarKind::Char, "char is the 8-bit character"},
        {TVarRec(u'\u00e9'), VarKind::WideChar, "char16_t is the UTF-16 character"},
        {TVarRec(1.5), VarKind::Extended, "double"},
        {TVarRec("x"), VarKind::UnicodeString, "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.v.kind, c.kind);
    }
}
