#include "app/AboutView.h"

#include "records/Bundle.h"
#include "server/JsonWebToken.h"

namespace kestro::app {

AboutView::AboutView(DialogContext context, QDate today, QObject* parent)
    : DialogModel(std::move(context), parent) {
  // QDate counts in the Gregorian calendar whatever the user's locale uses.
  year_ = std::to_string(today.year());
  const Bundle& bundle = *context_.bundle;
  version_ = bundle.infoValue("CFBundleShortVersionString").value_or("Unknown");
  // Shown whole, the part after the "-" included.
  build_ = bundle.infoValue("CFBundleVersion").value_or("Unknown");
  const JsonWebToken& jwt = *context_.jwt;
  deviceUser_ = (!jwt.isExpired() && jwt.deviceUser) ? *jwt.deviceUser : "Not Logged In Yet";
}

std::string AboutView::notice() const {
  return "Copyright \u00a9 2019-" + year_ + " the Kestro project.\nAll rights reserved.";
}

void AboutView::close() {
  emit closeRequested();
}

}  // namespace kestro::app
