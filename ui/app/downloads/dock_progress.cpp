#include "ui/app/downloads/dock_progress.h"

#include <cmath>

#include <QDBusMessage>
#include <QVariantMap>

#include "ui/app/common/main_thread.h"

namespace tavelin::downloads {

DockProgress::DockProgress(QDBusConnection bus) : bus_(std::move(bus)) {}

void DockProgress::show(std::optional<double> fraction)
{
    common::checkMainThread("DockProgress");
    if (!fraction) {
        if (!shown_)
            return;
        shown_.reset();
        send(0, false);
        return;
    }
    const int percent = static_cast<int>(std::floor(*fraction * 100));
    if (shown_ == percent)
        return;
    shown_ = percent;
    send(*fraction, true);
}

void DockProgress::send(double progress, bool visible)
{
    if (!bus_.isConnected())
        return;
    QDBusMessage update = QDBusMessage::createSignal(QString::fromLatin1(launcherPath),
                                                     QString::fromLatin1(launcherInterface), QStringLiteral("Update"));
    const QVariantMap properties{{QStringLiteral("progress"), progress}, {QStringLiteral("progress-visible"), visible}};
    update << QString::fromLatin1(applicationURI) << properties;
    bus_.send(update);
}

}  // namespace tavelin::downloads
