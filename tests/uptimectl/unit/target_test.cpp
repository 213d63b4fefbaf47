// The target rules: what each probe can use is accepted, what would leave a
// monitor down forever is refused with the shape of a valid target. The
// cases are shared with the Python binding's tests, whose copy of the rules
// must give the same verdicts.
#include "monitors_file/target.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace uptimectl {
namespace {

struct Case {
    std::string type;
    std::string target;
    std::optional<std::string> refusal;  // a part of the message; none when accepted
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.type << " '" << c.target << "'";
}

std::vector<Case> load_cases() {
    std::ifstream in(UPTIMECTL_TARGET_CASES, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(yyjson_read(json.data(), json.size(), 0),
                                                                yyjson_doc_free);
    std::vector<Case> cases;
    if (!doc) return cases;
    yyjson_val *item;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(doc.get()));
    while ((item = yyjson_arr_iter_next(&it)) != nullptr) {
        yyjson_val *target = yyjson_obj_get(item, "target");
        yyjson_val *refused = yyjson_obj_get(item, "refused");
        Case c{yyjson_get_str(yyjson_obj_get(item, "type")),
               std::string(yyjson_get_str(target), yyjson_get_len(target)), std::nullopt};
        if (yyjson_is_str(refused)) c.refusal = yyjson_get_str(refused);
        cases.push_back(std::move(c));
    }
    return cases;
}

class TargetRule : public testing::TestWithParam<Case> {};

TEST_P(TargetRule, AcceptsWhatTheProbeUsesAndNamesTheFault) {
    static const std::map<std::string, std::pair<int32_t, const char *>> types{
        {"HTTP", {0, "an HTTP target is"}},
        {"TCP_PORT", {1, "a TCP_PORT target is"}},
        {"DNS", {2, "a DNS target is"}},
        {"PING", {3, "a PING target is"}}};
    const Case &c = GetParam();
    const auto &[code, shape] = types.at(c.type);
    const std::optional<std::string> problem = target_problem(code, c.target);
    if (!c.refusal) {
        EXPECT_FALSE(problem) << *problem;
        return;
    }
    ASSERT_TRUE(problem) << "accepted";
    EXPECT_NE(problem->find(*c.refusal), std::string::npos) << *problem;
    EXPECT_NE(problem->find(shape), std::string::npos) << *problem;
}

const std::vector<Case> CASES = load_cases();

TEST(TargetRule, TheSharedCasesAreRead) {
    EXPECT_GT(CASES.size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Shared, TargetRule, testing::ValuesIn(CASES));

TEST(TargetRule, UnknownTypeHasNoRule) {
    EXPECT_FALSE(target_problem(4, ""));
    EXPECT_FALSE(target_problem(-1, "ftp://x"));
}

}  // namespace
}  // namespace uptimectl
