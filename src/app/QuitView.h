#pragma once

#include <string>

#include "app/DialogModel.h"

namespace kestro::app {

// The quit warning: No closes it, Yes ends the application.
class QuitView : public DialogModel {
  Q_OBJECT
public:
  explicit QuitView(DialogContext context, QObject* parent = nullptr);

  static const std::string warningMsg;

  void no();
  void yes();
};

}  // namespace kestro::app
