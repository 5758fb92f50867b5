#pragma once

#include <QWidget>

#include <functional>

// Runs `action` on the next modal widget that becomes active (a dialog or message box opened
// by the code under test), polling until it appears or `timeoutMs` runs out. Schedule it just
// before the call that opens the modal widget.
void whenModal(std::function<void(QWidget *)> action, int timeoutMs = 5000);

// Processes events until `condition` holds or `timeoutMs` runs out; returns the condition.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);
