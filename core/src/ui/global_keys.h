#pragma once

namespace lumora::ui {

class AppNavigator;
class NoticeArea;

// A process-wide handle to a part of the root screen, for code that has no place on screen
// of its own (services, dialogs). Points at the part only while the root element exists.
template <typename T>
class GlobalKey {
 public:
  T* currentState() const { return state_; }

  void attach(T* state) { state_ = state; }
  void detach(T* state) {
    if (state_ == state) state_ = nullptr;
  }

 private:
  T* state_ = nullptr;
};

// The root navigator and the root notice area (snack bars and bottom notices).
extern GlobalKey<AppNavigator> rootNavigatorKey;
extern GlobalKey<NoticeArea> rootScaffoldMessengerKey;

}  // namespace lumora::ui
