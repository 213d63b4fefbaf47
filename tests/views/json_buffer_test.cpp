// The shared write-into-buffer step: the cut at the buffer's last byte and
// the "[]" left by a failed write.
#include "views/json_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/owners.h"

namespace {

using ue::JSON_BUFFER_SIZE;

// A buffer full of 'x' so that a missing terminator shows.
struct Buffer {
    std::vector<char> bytes = std::vector<char>(JSON_BUFFER_SIZE, 'x');
    char *data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
};

// ["aaa...a"] with `letters` letters: a text of letters + 4 bytes.
ue::YyjsonMutDoc list_of_one_string(const std::string &letters) {
    ue::YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *list = ue::set_list_root(doc.get());
    yyjson_mut_arr_add_strncpy(doc.get(), list, letters.data(), letters.size());
    return doc;
}

TEST(JsonBuffer, TextOfBufferSizeLessOneIsCopiedWhole) {
    const std::string letters(JSON_BUFFER_SIZE - 1 - 4, 'a');
    auto doc = list_of_one_string(letters);
    Buffer buf;
    ue::write_json_to_buffer(doc.get(), buf.data());
    EXPECT_TRUE(buf.text() == "[\"" + letters + "\"]");
}

TEST(JsonBuffer, TextOfBufferSizeIsCutToItsFirstBytes) {
    const std::string letters(JSON_BUFFER_SIZE - 4, 'a');
    auto doc = list_of_one_string(letters);
    Buffer buf;
    ue::write_json_to_buffer(doc.get(), buf.data());
    EXPECT_EQ(buf.text().size(), JSON_BUFFER_SIZE - 1);
    EXPECT_TRUE(buf.text() == "[\"" + letters + "\"");  // the closing bracket fell past the cut
}

TEST(JsonBuffer, FailedWriteLeavesEmptyList) {
    struct Case {
        const char *what;
        ue::YyjsonMutDoc doc;
    };
    std::vector<Case> cases;
    cases.push_back({"no document", nullptr});
    cases.push_back({"no root", ue::YyjsonMutDoc(yyjson_mut_doc_new(nullptr))});
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        auto doc = list_of_one_string("ok");
        yyjson_mut_arr_add_real(doc.get(), yyjson_mut_doc_get_root(doc.get()), bad);
        cases.push_back({"non-finite real", std::move(doc)});
    }
    cases.push_back({"invalid UTF-8", list_of_one_string("ok\xC3")});
    for (const Case &c : cases) {
        Buffer buf;
        ue::write_json_to_buffer(c.doc.get(), buf.data());
        EXPECT_EQ(buf.text(), "[]") << c.what;
    }
}

}  // namespace
