#include "ui/widgets/organization_logo.h"

#include <gdkmm/general.h>
#include <gdkmm/pixbufloader.h>
#include <glib.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "ui/accessibility.h"
#include "ui/app_colors.h"

namespace lumora::ui {

namespace {

constexpr std::chrono::seconds kPictureTimeout{15};
constexpr std::uint64_t kPictureMaxBytes = 4 * 1024 * 1024;

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, AppColor color) {
  cr->set_source_rgba(color.red(), color.green(), color.blue(), color.alpha());
}

void shapePath(const Cairo::RefPtr<Cairo::Context>& cr, PictureBadge::Shape shape, double size) {
  if (shape == PictureBadge::Shape::circle) {
    cr->arc(size / 2, size / 2, size / 2, 0, 2 * M_PI);
    return;
  }
  const double r = std::min(10.0, size / 4);
  cr->begin_new_sub_path();
  cr->arc(size - r, r, r, -M_PI / 2, 0);
  cr->arc(size - r, size - r, r, 0, M_PI / 2);
  cr->arc(r, size - r, r, M_PI / 2, M_PI);
  cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

Glib::RefPtr<Gdk::Pixbuf> scaledToFit(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int size) {
  if (!pixbuf || size <= 0) return pixbuf;
  const int width = pixbuf->get_width();
  const int height = pixbuf->get_height();
  // Covers the square; the drawing clips what lies outside.
  const double factor = static_cast<double>(size) / std::min(width, height);
  return pixbuf->scale_simple(std::max(1, static_cast<int>(std::lround(width * factor))),
                              std::max(1, static_cast<int>(std::lround(height * factor))), Gdk::INTERP_BILINEAR);
}

Glib::RefPtr<Gdk::Pixbuf> decodePicture(const std::string& bytes, int size) {
  auto loader = Gdk::PixbufLoader::create();
  loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
  loader->close();
  return scaledToFit(loader->get_pixbuf(), size);
}

Glib::RefPtr<Gdk::Pixbuf> readPictureFile(const std::string& url, int size) {
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (path == nullptr) return {};
  std::string file(path);
  g_free(path);
  return scaledToFit(Gdk::Pixbuf::create_from_file(file), size);
}

}  // namespace

runtime::Task<Glib::RefPtr<Gdk::Pixbuf>> fetchPicture(std::shared_ptr<runtime::HttpClient> http, std::string url,
                                                      int size, GCancellable* cancellable) {
  Glib::RefPtr<Gdk::Pixbuf> none;
  if (url.empty()) co_return none;
  const bool local = url.starts_with("file://");
  try {
    if (local) co_return readPictureFile(url, size);
    auto request = runtime::HttpRequest::get(url);
    request.timeout = kPictureTimeout;
    request.maxResponseBytes = kPictureMaxBytes;
    auto response = co_await http->send(std::move(request), cancellable);
    if (!response.ok()) co_return none;
    co_return decodePicture(response.body, size);
  } catch (const runtime::CancelledError&) {
    throw;
  } catch (const Glib::Error& error) {
    runtime::AppLogger::info("[Picture] Not readable: " + std::string(error.what()));
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[Picture] Not loaded: ") + error.what());
  }
  co_return none;
}

PictureBadge::PictureBadge(int size, Shape shape, Fill fill, std::string letters)
    : size_(size), shape_(shape), fill_(fill), letters_(std::move(letters)) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

PictureBadge::~PictureBadge() { *alive_ = false; }

void PictureBadge::load(std::shared_ptr<runtime::HttpClient> http, std::string url) {
  if (url.empty() || !http) return;
  const int pixels = size_ * std::max(1, get_scale_factor());
  loads_.spawn(loadPicture(this, alive_, std::move(http), std::move(url), pixels, loads_.cancellable()));
}

runtime::Task<void> PictureBadge::loadPicture(PictureBadge* self, std::shared_ptr<bool> alive,
                                              std::shared_ptr<runtime::HttpClient> http, std::string url, int pixels,
                                              GCancellable* cancellable) {
  auto picture = co_await fetchPicture(std::move(http), std::move(url), pixels, cancellable);
  if (!*alive || !picture) co_return;
  self->picture_ = std::move(picture);
  self->queue_draw();
}

bool PictureBadge::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double size = std::min(get_allocated_width(), get_allocated_height());
  const auto& palette = AppColors::of(*this);
  cr->save();
  shapePath(cr, shape_, size);
  cr->clip();
  if (picture_) {
    const double scale = std::max(1, get_scale_factor());
    cr->scale(1 / scale, 1 / scale);
    const double x = (size * scale - picture_->get_width()) / 2;
    const double y = (size * scale - picture_->get_height()) / 2;
    Gdk::Cairo::set_source_pixbuf(cr, picture_, x, y);
    cr->paint();
    cr->restore();
    return true;
  }
  AppColor ink = palette.textSecondary;
  if (fill_ == Fill::gradient) {
    auto gradient = Cairo::LinearGradient::create(0, 0, size, size);
    gradient->add_color_stop_rgba(0, palette.primary.red(), palette.primary.green(), palette.primary.blue(), 1);
    gradient->add_color_stop_rgba(1, palette.accent.red(), palette.accent.green(), palette.accent.blue(), 1);
    cr->set_source(gradient);
    ink = AppColor{0xFFFFFFFF};
  } else {
    setSource(cr, palette.surfaceMuted);
  }
  cr->paint();
  auto layout = create_pango_layout(letters_);
  Pango::FontDescription font;
  font.set_weight(fill_ == Fill::gradient ? Pango::WEIGHT_HEAVY : Pango::WEIGHT_BOLD);
  font.set_absolute_size(std::max(10.0, size * 0.35) * PANGO_SCALE);
  layout->set_font_description(font);
  int width = 0;
  int height = 0;
  layout->get_pixel_size(width, height);
  setSource(cr, ink);
  cr->move_to((size - width) / 2, (size - height) / 2);
  layout->show_in_cairo_context(cr);
  cr->restore();
  return true;
}

std::string OrganizationLogo::lettersOf(const session::UserOrganization& organization) {
  for (const char* p = organization.name.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (!g_unichar_isalnum(c)) continue;
    gchar buffer[8] = {};
    g_unichar_to_utf8(g_unichar_toupper(c), buffer);
    return buffer;
  }
  return "?";
}

OrganizationLogo::OrganizationLogo(const session::UserOrganization& organization, int size, const std::string& logoUrl,
                                   std::shared_ptr<runtime::HttpClient> http)
    : PictureBadge(size, Shape::rounded, Fill::muted, lettersOf(organization)) {
  setAccessibilityId(*this, "OrganizationLogo");
  load(std::move(http), logoUrl);
}

}  // namespace lumora::ui
