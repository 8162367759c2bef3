#pragma once
// A notification a page shows once its site may (the Notifications API),
// as the engine hands it over: its texts and origin, and what to tell the
// page of it. Included through ui/engine/engine.h.
//
// Threads: main thread only.

#include <functional>
#include <memory>

#include <QString>

class QWebEngineNotification;

namespace tavelin::engine {

class VXNotification {
public:
    explicit VXNotification(std::unique_ptr<QWebEngineNotification> notification);
    ~VXNotification();
    VXNotification(const VXNotification&) = delete;
    VXNotification& operator=(const VXNotification&) = delete;

    [[nodiscard]] QString title() const;
    [[nodiscard]] QString message() const;
    // The page's origin ("https://example.org").
    [[nodiscard]] QString origin() const;
    // The page's tag: a notification with the tag of one shown replaces it;
    // "" when none.
    [[nodiscard]] QString tag() const;

    // Tells the page it shows.
    void shown();
    // Tells the page it was clicked, then that it closed.
    void clicked();
    // The page closed it (or went): runs once at most, on a later turn.
    void setOnWithdrawn(std::function<void()> withdrawn);

private:
    std::unique_ptr<QWebEngineNotification> notification_;
};

// Receives every page notification; an empty one shows none.
using VXNotificationPresenter = std::function<void(std::unique_ptr<VXNotification>)>;

}  // namespace tavelin::engine
