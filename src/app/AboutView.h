#pragma once

#include <QDate>
#include <string>

#include "app/DialogModel.h"

namespace kestro::app {

// The about dialog: version, build, the device user of a valid login and the maker's notice,
// all taken when the dialog is made and kept.
class AboutView : public DialogModel {
  Q_OBJECT
public:
  explicit AboutView(DialogContext context, QDate today = QDate::currentDate(),
                     QObject* parent = nullptr);

  const std::string& version() const { return version_; }
  const std::string& build() const { return build_; }
  const std::string& deviceUser() const { return deviceUser_; }
  const std::string& year() const { return year_; }
  // Two lines naming the project and the years from 2019 to `year`.
  std::string notice() const;

  void close();

private:
  std::string version_;
  std::string build_;
  std::string deviceUser_;
  std::string year_;
};

}  // namespace kestro::app
