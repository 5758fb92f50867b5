#include "ui/waitguard.h"

#include <QDialog>
#include <QWidget>

void releaseDialogs(QWidget *window)
{
    const QList<QDialog *> dialogs = window->findChildren<QDialog *>(Qt::FindDirectChildrenOnly);
    for (QDialog *dialog : dialogs) {
        dialog->reject(); // ends its exec, so the handler that opened it can return
        dialog->setParent(nullptr, dialog->windowFlags());
    }
}
