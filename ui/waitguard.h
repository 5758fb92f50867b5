#pragma once

#include <QPointer>

class QWidget;

// Every service call waits in a nested event loop that keeps taking input, so a window can be
// closed, by the operator or by a sign-out, while one of its handlers waits. A closed window only
// awaits its deferred deletion: a handler that went on would draw into it, hand over from it a
// second time, or open a modal on it that the deletion would take along from inside the modal's
// own event loop. So after each wait a handler goes on only if its window passes this check.
template <typename Window>
bool stillOpen(const QPointer<Window> &window)
{
    return window && !window->isClosed();
}

// Closes the dialogs that `window` has open and lets go of them. The console's dialogs live on
// the stacks of the handlers that opened them with the window as parent; when the window closes,
// those handlers must get their dialogs back before the window's deletion could delete them as
// its children.
void releaseDialogs(QWidget *window);
