#include "ui/addsitedialog.h"

AddSiteDialog::AddSiteDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Add site"));
}

AddSiteDialog::~AddSiteDialog() = default;
