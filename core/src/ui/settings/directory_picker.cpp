/*
 * Turns the response signal of GTK's native folder chooser into a coroutine result.
 * pickDirectory() opens the chooser through showChooser() and awaits the one value on the stream
 * it returns.
 */
#include "ui/settings/directory_picker.h"

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <utility>

#include "runtime/event_stream.h"

namespace lumora::ui {

namespace {

using Answer = std::optional<std::string>;

// Keeps the chooser alive until it has answered; a chooser that goes away unanswered
// counts as cancelled.
struct ChooserRun {
  Glib::RefPtr<Gtk::FileChooserNative> chooser;
  runtime::EventSink<Answer> sink;
};

// Shows the chooser and hands back the stream its one answer arrives on.
runtime::EventStream<Answer> showChooser(Gtk::Widget& anchor, const std::string& startDirectory,
                                         const std::string& prompt) {
  auto* window = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  auto channel = runtime::makeEventChannel<Answer>([] { return Answer{}; });
  auto run = std::make_shared<ChooserRun>(ChooserRun{
      Gtk::FileChooserNative::create(prompt, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER), std::move(channel.first)});
  // get_toplevel() need not yield a window, and an offscreen window cannot be a parent; the
  // chooser then opens without one.
  if (window != nullptr && window->get_is_toplevel() && !GTK_IS_OFFSCREEN_WINDOW(window->gobj())) {
    run->chooser->set_transient_for(*window);
  }
  run->chooser->set_modal(true);
  std::error_code error;
  // The error_code overload returns false where the other would throw, so an unreadable start
  // folder is simply not set.
  if (!startDirectory.empty() && std::filesystem::is_directory(startDirectory, error)) {
    run->chooser->set_current_folder(startDirectory);
  }
  // The handler holds the run until it has answered.
  auto held = std::make_shared<std::shared_ptr<ChooserRun>>(run);
  run->chooser->signal_response().connect([held](int response) {
    if (!*held) return;
    // Moving the run out makes a second response return at the check above. It also breaks the
    // cycle of chooser, handler and run, so all are freed when the handler ends.
    auto current = std::move(*held);
    Answer answer;
    if (response == Gtk::RESPONSE_ACCEPT) answer = current->chooser->get_filename();
    current->sink.finish(std::move(answer));
    current->chooser->hide();
  });
  run->chooser->show();
  return std::move(channel.second);
}

}  // namespace

runtime::Task<std::optional<std::string>> NativeDirectoryPicker::pickDirectory(Gtk::Widget& anchor,
                                                                               std::string startDirectory,
                                                                               std::string prompt) {
  auto stream = showChooser(anchor, startDirectory, prompt);
  auto answer = co_await stream.next();
  // An empty outer optional means the stream ended without a value, an empty inner one that the
  // user cancelled. Callers get nullopt for both.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace lumora::ui
