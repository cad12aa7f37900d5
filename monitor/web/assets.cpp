#include "assets.h"

#include <array>

// Each file's bytes go into .rodata between two symbols at assembly time
// (the paths come from CMake, which also rebuilds this file when one changes).
#define ADCMON_EMBED(symbol, path)                                      \
  __asm__(".pushsection .rodata\n"                                     \
          ".balign 16\n"                                               \
          ".global " #symbol "_begin\n" #symbol "_begin:\n"            \
          ".incbin \"" path "\"\n"                                     \
          ".global " #symbol "_end\n" #symbol "_end:\n"                \
          ".popsection\n");                                            \
  extern "C" const char symbol##_begin[];                              \
  extern "C" const char symbol##_end[];

ADCMON_EMBED(adcmon_page_html, ADCMON_PAGE_HTML)
ADCMON_EMBED(adcmon_page_js, ADCMON_PAGE_JS)
ADCMON_EMBED(adcmon_page_css, ADCMON_PAGE_CSS)
ADCMON_EMBED(adcmon_dygraph_js, ADCMON_DYGRAPH_JS)
ADCMON_EMBED(adcmon_dygraph_css, ADCMON_DYGRAPH_CSS)

namespace adcmon::web {

namespace {

std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const Asset> assets() {
  static const std::array<Asset, 5> files = {{
      {"/", "text/html; charset=utf-8", between(adcmon_page_html_begin, adcmon_page_html_end)},
      {"/adcmon.js", "text/javascript; charset=utf-8", between(adcmon_page_js_begin, adcmon_page_js_end)},
      {"/adcmon.css", "text/css; charset=utf-8", between(adcmon_page_css_begin, adcmon_page_css_end)},
      {"/dygraph.js", "text/javascript; charset=utf-8", between(adcmon_dygraph_js_begin, adcmon_dygraph_js_end)},
      {"/dygraph.css", "text/css; charset=utf-8", between(adcmon_dygraph_css_begin, adcmon_dygraph_css_end)},
  }};
  return files;
}

}  // namespace adcmon::web
