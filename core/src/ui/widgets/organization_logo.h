#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/drawingarea.h>

#include <memory>
#include <string>

#include "runtime/http_client.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "session/auth_models.h"

namespace lumora::ui {

// An image from the network, scaled to fit a square of `size` pixels; nothing when it cannot
// be fetched or read. "file://" URLs are read from disk.
runtime::Task<Glib::RefPtr<Gdk::Pixbuf>> fetchPicture(std::shared_ptr<runtime::HttpClient> http, std::string url,
                                                      int size, GCancellable* cancellable);

// A square picture: a loaded image, or (before it arrives and when it cannot be loaded)
// letters on a colour of the theme.
class PictureBadge : public Gtk::DrawingArea {
 public:
  enum class Shape { circle, rounded };
  // White letters on a diagonal blend from primary to accent, or secondary text on the muted
  // surface.
  enum class Fill { gradient, muted };

  PictureBadge(int size, Shape shape, Fill fill, std::string letters);
  PictureBadge(const PictureBadge&) = delete;
  PictureBadge& operator=(const PictureBadge&) = delete;
  ~PictureBadge() override;

  // Loads the picture in the background; an empty URL keeps the letters.
  void load(std::shared_ptr<runtime::HttpClient> http, std::string url);
  bool showsPicture() const { return static_cast<bool>(picture_); }
  const std::string& letters() const { return letters_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  static runtime::Task<void> loadPicture(PictureBadge* self, std::shared_ptr<bool> alive,
                                         std::shared_ptr<runtime::HttpClient> http, std::string url, int pixels,
                                         GCancellable* cancellable);

  int size_;
  Shape shape_;
  Fill fill_;
  std::string letters_;
  Glib::RefPtr<Gdk::Pixbuf> picture_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  runtime::TaskScope loads_;
};

// An organization's logo: its picture, or the first letter of its name.
class OrganizationLogo : public PictureBadge {
 public:
  // `logoUrl` is the resolved address of the logo (empty: none).
  OrganizationLogo(const session::UserOrganization& organization, int size, const std::string& logoUrl,
                   std::shared_ptr<runtime::HttpClient> http);

  static std::string lettersOf(const session::UserOrganization& organization);
};

}  // namespace lumora::ui
