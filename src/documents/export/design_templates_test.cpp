/*
 * Checks how design references resolve to a family record. A table pairs references with the id
 * they must give, or with a refusal that repeats the reference untouched; two further tests pin
 * family T6 and the independence of records from separate calls.
 */
#include "documents/export/design_templates.h"

#include <gtest/gtest.h>

namespace qm::exports {
namespace {

TEST(ResolveDesignTemplate, References) {
    const struct {
        const char* reference;
        const char* id;  // empty: refused with the reference as passed
    } cases[] = {
        {"design:T1", "T1"},     {"DESIGN:T1", "T1"},       {"t1", "T1"},
        {" \u3000design:t1 ", "T1"}, {"design:design:T1", "T1"}, {"design:T5", "T5"},
        {"DESIGN:design:T1", ""}, {"Design:T1", ""},         {"design:T7", ""},
        {"design:", ""},          {"design:T 1", ""},        {"design:t10", ""},
        {"design:T", ""},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace is what names the failing reference.
        SCOPED_TRACE(c.reference);
        auto spec = resolve_design_template(c.reference);
        if (*c.id) {
            ASSERT_TRUE(spec) << spec.error();
            EXPECT_EQ(spec->id, c.id);
        } else {
            ASSERT_FALSE(spec);
            EXPECT_EQ(spec.error(), std::string("未知设计模板: ") + c.reference);
        }
    }
}

TEST(ResolveDesignTemplate, ContractFamilyIsBuiltNotRead) {
    auto t6 = resolve_design_template(" design:T6");
    ASSERT_TRUE(t6) << t6.error();
    EXPECT_EQ(t6->id, "T6");
    EXPECT_EQ(t6->name, "合同");
}

TEST(ResolveDesignTemplate, EachCallGetsItsOwnRecord) {
    auto a = resolve_design_template("design:T2");
    auto b = resolve_design_template("design:T2");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Emptying one record must leave the other's styles standing, which fails if the calls share
    // storage.
    a->styles.clear();
    EXPECT_FALSE(b->styles.empty());
}

}  // namespace
}  // namespace qm::exports
