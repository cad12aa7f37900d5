// Number options for CLI11 that say what is wrong in the option's own terms
// ("--lines must be at least 1"): whole numbers are digits only (no sign,
// fraction or exponent), real numbers are finite (no NaN, no infinity), and
// each has a range that later arithmetic cannot overflow. The programs print
// a ParseError's what() after their name.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>

#include "input_file.h"

namespace posix {

namespace detail {

inline std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

[[noreturn]] inline void reject(const std::string& name, const std::string& what) {
  throw CLI::ValidationError(name + " must be " + what);
}

}  // namespace detail

// Parses a whole number in [min, max]; throws CLI::ValidationError.
template <std::unsigned_integral T>
T parse_whole(const std::string& name, const std::string& text, T min, T max) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits) detail::reject(name, "a whole number, not " + quote_prefix(text));
  if (error == std::errc::result_out_of_range || end != text.data() + text.size() || value > max) {
    detail::reject(name, "at most " + std::to_string(max));
  }
  if (value < min) detail::reject(name, "at least " + std::to_string(min));
  return static_cast<T>(value);
}

// Parses a finite number above `above` and at most `max`; throws CLI::ValidationError.
inline double parse_real(const std::string& name, const std::string& text, double above, double max) {
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  const bool numeral = !text.empty() && end == text.data() + text.size();
  if (!numeral || (error != std::errc{} && error != std::errc::result_out_of_range)) {
    detail::reject(name, "a number, not " + quote_prefix(text));
  }
  if (error == std::errc{} && !std::isfinite(parsed)) detail::reject(name, "a finite number, not " + quote_prefix(text));
  const double value = std::strtod(text.c_str(), nullptr);  // out of range: 0 or infinity, as from_chars does not say
  if (!(value > above)) detail::reject(name, "more than " + detail::number_text(above));
  if (value > max) detail::reject(name, "at most " + detail::number_text(max));
  return value;
}

template <std::unsigned_integral T>
CLI::Option* add_whole_option(CLI::App& app, const std::string& name, T& target, T min, T max,
                              const std::string& description) {
  return app
      .add_option_function<std::string>(
          name, [name, &target, min, max](const std::string& text) { target = parse_whole(name, text, min, max); },
          description)
      ->type_name("N");
}

inline CLI::Option* add_real_option(CLI::App& app, const std::string& name, double& target, double above,
                                    double max, const std::string& description) {
  return app.add_option_function<std::string>(
      name, [name, &target, above, max](const std::string& text) { target = parse_real(name, text, above, max); },
      description);
}

// One line, of bounded length, for a command line error (which may quote
// an argument of any size).
inline std::string usage_message(const CLI::Error& error) {
  std::string text = error.what();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  constexpr std::size_t limit = 200;
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// Prints what --help or --version asked for (a ParseError whose exit code
// is 0): empty when it all reached stdout, else why not, so that a full disk
// or a closed stdout is an error rather than a normal end.
inline std::string print_info(const CLI::App& app, const CLI::ParseError& info, bool stdout_closed) {
  if (stdout_closed) return "standard output is closed";
  errno = 0;
  app.exit(info);
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good()) {
    return std::string("cannot write to standard output: ") + (errno != 0 ? std::strerror(errno) : "write error");
  }
  return {};
}

}  // namespace posix
