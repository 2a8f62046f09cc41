#include "ormund/http/html_tree.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>

namespace ormund::http {
namespace {

// Every parse error used to be kept with a copy of the stack of open elements: a document of
// 20,000 unclosed <b> took 19 s and 3 GB to parse. Nothing reads the errors, so none are kept.
TEST(HtmlTree, KeepsNoParseErrors) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "</><b>x";
  for (const std::string& doc : {std::string("<b>x</i><p>y</b></table>"), deep}) {
    HtmlTree tree(doc);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(tree.output()->errors.length, 0u);
  }
}

}  // namespace
}  // namespace ormund::http
