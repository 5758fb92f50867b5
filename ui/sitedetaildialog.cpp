#include "ui/sitedetaildialog.h"

SiteDetailDialog::SiteDetailDialog(int siteId, const QString &siteName, QWidget *parent)
    : QDialog(parent)
    , siteId(siteId)
    , siteName(siteName)
{
    setWindowTitle(siteName);
}

SiteDetailDialog::~SiteDetailDialog() = default;

void SiteDetailDialog::populate() {}
