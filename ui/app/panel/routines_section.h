#pragma once
// RoutinesSection: the panel's "Routines" box: a note, or one row per
// routine (its name and schedule sentence), and the "N waiting" badge while
// routine approvals wait for an answer.
//
// Threads: main thread only, asserted on creation.

#include <QLabel>

#include "ui/app/panel/panel_records.h"
#include "ui/app/panel/panel_sections.h"

namespace tavelin::panel {

class RoutinesSection final : public PanelSection {
public:
    explicit RoutinesSection(QWidget* parent = nullptr);

    void setState(const RoutinePanelState& state);

    // The badge on show, if any.
    [[nodiscard]] QLabel* badge() const;

private:
    std::optional<RoutinePanelState> state_;
    QWidget* body_ = nullptr;
};

}  // namespace tavelin::panel
