#include "ormund/http/html_tree.h"

#include <assert.h>
#include <gumbo.h>
#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <errno.h>

namespace ormund::http {

namespace {

// The parse running on this thread, if any: where a tripped assertion of the parser returns to.
thread_local sigjmp_buf* parsing = nullptr;

}  // namespace

// Each block the parser allocates carries a header that links it into the tree's list, so that
// the blocks of an abandoned parse can be freed without the parser's help. 16 bytes keep the
// alignment malloc gives.
struct HtmlTree::Block {
  Block* prev;
  Block* next;
};
static_assert(sizeof(HtmlTree::Block) == 16);

namespace {

void* allocate(void* userdata, size_t size) {
  auto** head = static_cast<HtmlTree::Block**>(userdata);
  auto* b = static_cast<HtmlTree::Block*>(std::malloc(sizeof(HtmlTree::Block) + size));
  if (!b) std::abort();  // as the parser itself does: nothing may unwind through its frames
  b->prev = nullptr;
  b->next = *head;
  if (*head) (*head)->prev = b;
  *head = b;
  return b + 1;
}

void deallocate(void* userdata, void* ptr) {
  if (!ptr) return;
  auto** head = static_cast<HtmlTree::Block**>(userdata);
  auto* b = static_cast<HtmlTree::Block*>(ptr) - 1;
  if (b->prev) b->prev->next = b->next;
  else *head = b->next;
  if (b->next) b->next->prev = b->prev;
  std::free(b);
}

GumboOptions optionsFor(HtmlTree::Block** head) {
  GumboOptions o = kGumboDefaultOptions;
  o.allocator = allocate;
  o.deallocator = deallocate;
  o.userdata = head;
  // Parse errors are not recorded: nothing reads them, and each one copies the stack of open
  // elements, which made deeply nested documents quadratic in time and memory (20,000 unclosed
  // <b> took 19 s and 3 GB).
  o.max_errors = 0;
  return o;
}

}  // namespace

HtmlTree::HtmlTree(std::string_view html) {
  GumboOptions opts = optionsFor(&blocks_);
  sigjmp_buf fault;
  if (sigsetjmp(fault, 0) == 0) {
    parsing = &fault;
    out_ = gumbo_parse_with_options(&opts, html.data(), html.size());
    parsing = nullptr;
    return;
  }
  // The parser tripped one of its assertions: what it built is incomplete, so all of it goes.
  parsing = nullptr;
  out_ = nullptr;
  while (blocks_) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

HtmlTree::~HtmlTree() {
  if (out_) {
    GumboOptions opts = optionsFor(&blocks_);
    gumbo_destroy_output(&opts, out_);
  }
}

}  // namespace ormund::http

// The C library's assertion handler, replaced for the whole program so that an assertion of the
// HTML parser during a parse abandons that parse (see HtmlTree). Elsewhere it does what the C
// library's does: report and abort.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  if (ormund::http::parsing) siglongjmp(*ormund::http::parsing, 1);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
               line, function ? function : "?", assertion);
  std::abort();
}
