#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "csv_writer.h"
#include "exit_codes.h"
#include "views.h"

namespace adcmon {

namespace {

constexpr double width = 1200;
constexpr double height = 600;
constexpr double left = 90, right = 90, top = 50, bottom = 60;
constexpr double plot_width = width - left - right;
constexpr double plot_height = height - top - bottom;

struct DestroySurface {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct DestroyContext {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, DestroySurface>;
using Context = std::unique_ptr<cairo_t, DestroyContext>;

std::string format(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

enum class Align { start, centre, end };

void text(cairo_t* cr, double x, double y, const std::string& s, Align align) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, s.c_str(), &extents);
  const double dx = align == Align::start ? 0 : align == Align::centre ? extents.width / 2 : extents.width;
  cairo_move_to(cr, x - dx - extents.x_bearing, y - extents.height / 2 - extents.y_bearing);
  cairo_show_text(cr, s.c_str());
}

void vertical_text(cairo_t* cr, double x, double y, const std::string& s) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, s, Align::centre);
  cairo_restore(cr);
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

// Many more samples than pixel columns are drawn as each column's range.
void draw_signal(cairo_t* cr, const SignalHistory& history, const Axis& x, const Axis& y) {
  const auto px = [&](double seconds) { return left + x.at(seconds, plot_width); };
  const auto py = [&](double value) { return top + plot_height - y.at(value, plot_height); };
  const double t0 = history[0].seconds;
  cairo_set_source_rgb(cr, 0.1, 0.35, 0.75);
  cairo_set_line_width(cr, 1.2);
  if (history.size() == 1) {
    cairo_arc(cr, px(0), py(history[0].value), 2.5, 0, 2 * M_PI);
    cairo_fill(cr);
    return;
  }
  if (history.size() <= 2 * static_cast<std::size_t>(plot_width)) {
    cairo_move_to(cr, px(0), py(history[0].value));
    for (std::size_t i = 1; i < history.size(); ++i) cairo_line_to(cr, px(history[i].seconds - t0), py(history[i].value));
    cairo_stroke(cr);
    return;
  }
  struct Column {
    std::uint16_t lo = 0xFFFF;
    std::uint16_t hi = 0;
  };
  std::vector<Column> columns(static_cast<std::size_t>(plot_width) + 1);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto c = static_cast<std::size_t>(std::clamp(x.at(history[i].seconds - t0, plot_width), 0.0, plot_width));
    columns[c].lo = std::min(columns[c].lo, history[i].value);
    columns[c].hi = std::max(columns[c].hi, history[i].value);
  }
  bool started = false;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].lo > columns[c].hi) continue;
    const double cx = left + static_cast<double>(c);
    if (!started) cairo_move_to(cr, cx, py(columns[c].lo));
    started = true;
    cairo_line_to(cr, cx, py(columns[c].lo));
    cairo_line_to(cr, cx, py(columns[c].hi));
  }
  cairo_stroke(cr);
}

// A dashed line at the largest value the firmware can send, at `py`, named on both axes.
void draw_full_scale(cairo_t* cr, double py, double vref) {
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.75, 0.2, 0.1);
  const double dashes[] = {6, 4};
  cairo_set_dash(cr, dashes, 2, 0);
  line(cr, left, py, left + plot_width, py);
  cairo_set_dash(cr, nullptr, 0, 0);
  line(cr, left - 5, py, left, py);
  line(cr, left + plot_width, py, left + plot_width + 5, py);
  cairo_set_font_size(cr, 12);
  text(cr, left - 8, py, std::to_string(full_scale), Align::end);
  text(cr, left + plot_width + 8, py, format(volts_at_pe3(full_scale, vref), 2), Align::start);
  text(cr, left + plot_width - 6, py + 10, "full scale", Align::end);
  cairo_restore(cr);
}

void draw(cairo_t* cr, const SignalHistory& history, const std::string& title, double vref) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  double span = 1;
  double lo = 0;
  double hi = full_scale;
  if (!history.empty()) {
    span = std::max(1e-3, static_cast<double>(history.newest().seconds - history[0].seconds));
    lo = hi = history[0].value;
    for (std::size_t i = 1; i < history.size(); ++i) {
      lo = std::min<double>(lo, history[i].value);
      hi = std::max<double>(hi, history[i].value);
    }
    if (hi - lo < 10) {  // a flat signal still gets a readable scale
      lo = std::max(0.0, (lo + hi) / 2 - 5);
      hi = lo + 10;
    }
  }
  const Axis x = Axis::around(0, span);
  const Axis y = Axis::for_values(lo, hi);
  const double to_volts = volts_at_pe3(1, vref);
  const Axis v = Axis::around(y.lo * to_volts, y.hi * to_volts);

  // Tick labels give way to the full-scale mark.
  const double full_scale_y = top + plot_height - y.at(full_scale, plot_height);
  const bool marked = full_scale >= y.lo && full_scale <= y.hi;
  const auto clear_of_mark = [&](double py) { return !marked || std::abs(py - full_scale_y) >= 14; };

  // Grid and ticks.
  cairo_set_font_size(cr, 12);
  cairo_set_line_width(cr, 1);
  for (double t = x.lo; t <= x.hi + x.step / 2; t += x.step) {
    const double px = left + x.at(t, plot_width);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    line(cr, px, top, px, top + plot_height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    line(cr, px, top + plot_height, px, top + plot_height + 5);
    text(cr, px, top + plot_height + 16, format(t, x.decimals()), Align::centre);
  }
  // The value axis may end between ticks, at full scale.
  for (double value = y.lo; value <= y.hi + y.step * 1e-6; value += y.step) {
    const double py = top + plot_height - y.at(value, plot_height);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    line(cr, left, py, left + plot_width, py);
    cairo_set_source_rgb(cr, 0, 0, 0);
    line(cr, left - 5, py, left, py);
    if (clear_of_mark(py)) text(cr, left - 8, py, format(value, y.decimals()), Align::end);
  }
  for (double volts = v.lo; volts <= v.hi + v.step / 2; volts += v.step) {
    const double py = top + plot_height - y.at(volts / to_volts, plot_height);
    if (py < top - 0.5 || py > top + plot_height + 0.5) continue;
    line(cr, left + plot_width, py, left + plot_width + 5, py);
    if (clear_of_mark(py)) text(cr, left + plot_width + 8, py, format(volts, v.decimals()), Align::start);
  }
  cairo_rectangle(cr, left, top, plot_width, plot_height);
  cairo_stroke(cr);
  if (marked) draw_full_scale(cr, full_scale_y, vref);

  // Labels.
  cairo_set_font_size(cr, 14);
  text(cr, left + plot_width / 2, height - 18, "time (s)", Align::centre);
  vertical_text(cr, 22, top + plot_height / 2, "value (counts x 0.8)");
  vertical_text(cr, width - 22, top + plot_height / 2, "volts at PE3 (V)");
  cairo_set_font_size(cr, 18);
  text(cr, width / 2, top / 2, title, Align::centre);

  if (history.empty()) {
    cairo_set_font_size(cr, 16);
    text(cr, left + plot_width / 2, top + plot_height / 2, "no readings", Align::centre);
    return;
  }
  cairo_rectangle(cr, left, top, plot_width, plot_height);
  cairo_clip(cr);
  draw_signal(cr, history, x, y);
  cairo_reset_clip(cr);
}

void check(cairo_status_t status, const std::string& path) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw Failure(Exit::output_error, "cannot write " + path + ": " + cairo_status_to_string(status));
  }
}

}  // namespace

Axis Axis::around(double lo, double hi) {
  const double raw = (hi - lo) / 6;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / decade;
  const double step = decade * (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10);
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

Axis Axis::for_values(double lo, double hi) {
  Axis axis = around(lo, hi);
  axis.lo = std::max(axis.lo, 0.0);
  if (hi <= full_scale) axis.hi = std::min(axis.hi, static_cast<double>(full_scale));
  return axis;
}

int Axis::decimals() const { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

std::string plot_title(const std::string& device, std::chrono::system_clock::time_point start,
                       std::uint64_t readings) {
  return "adcmon: " + device + ", " + std::to_string(readings) + " readings from " +
         utc_text(start, "%Y-%m-%d %H:%M:%S UTC");
}

std::optional<PlotFormat> plot_format(const std::string& path) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "png") return PlotFormat::png;
  if (extension == "svg") return PlotFormat::svg;
  return std::nullopt;
}

void write_plot(const std::string& path, const SignalHistory& history, const std::string& title, double vref,
                posix::StopSource stop) {
  const auto format = plot_format(path);
  if (!format) throw Failure(Exit::output_error, path + ": a plot is a .png or .svg file");
  std::optional<posix::Output> file;
  try {
    file = posix::Output::create(path, path, stop);
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
  if (!file) return;  // a FIFO nobody read before Ctrl-C
  // cairo writes through this, so that a slow reader is waited for only until a stop.
  struct Sink {
    posix::Output& file;
    std::string error;
  } sink{*file, {}};
  const cairo_write_func_t write = [](void* closure, const unsigned char* data, unsigned int length) {
    auto& to = *static_cast<Sink*>(closure);
    try {
      to.file.put(std::string_view(reinterpret_cast<const char*>(data), length));
      return CAIRO_STATUS_SUCCESS;
    } catch (const posix::OutputError& e) {
      to.error = e.what();
      return CAIRO_STATUS_WRITE_ERROR;
    }
  };
  const auto finished = [&](cairo_status_t status) {
    if (!sink.error.empty()) throw Failure(Exit::output_error, sink.error);
    check(status, path);
  };
  Surface surface(*format == PlotFormat::png
                      ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height))
                      : cairo_svg_surface_create_for_stream(write, &sink, width, height));
  check(cairo_surface_status(surface.get()), path);
  {
    Context cr(cairo_create(surface.get()));
    draw(cr.get(), history, title, vref);
    check(cairo_status(cr.get()), path);
  }
  if (*format == PlotFormat::png) {
    finished(cairo_surface_write_to_png_stream(surface.get(), write, &sink));
  } else {
    cairo_surface_finish(surface.get());
    finished(cairo_surface_status(surface.get()));
  }
  try {
    file->write_all_or_throw({});
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
}

}  // namespace adcmon
