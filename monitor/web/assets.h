// The page's files, built into adcmon so that the page needs no network and
// no files at run time: our own HTML, script and style, and dygraphs.
#pragma once

#include <span>
#include <string_view>

namespace adcmon::web {

struct Asset {
  std::string_view path;  // as requested, e.g. "/adcmon.js"
  std::string_view content_type;
  std::string_view body;
};

std::span<const Asset> assets();

}  // namespace adcmon::web
