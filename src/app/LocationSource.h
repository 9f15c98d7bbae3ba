#pragma once

#include <QObject>
#include <QString>

namespace kestro::app {

// Where location updates come from: the stand-in for the platform's location manager. It tells
// its authorization (3: always, 2: denied) and signals updates; what drives the updates on Linux
// is up to the implementation.
class LocationSource : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  ~LocationSource() override = default;

  virtual void requestAlwaysAuthorization() = 0;
  virtual void startUpdatingLocation() = 0;

signals:
  void authorizationChanged(int status);
  // `description` is the update's text form for the log; no coordinate leaves the client.
  void locationUpdated(const QString& description);
};

}  // namespace kestro::app
