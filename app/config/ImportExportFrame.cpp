/*
 * Builds the page that exports one device's parameters or imports a parameter file into the
 * checked devices. The two click handlers gather their input, pass through
 * checkedWithCredentials() and hand the controller a PageOperation made by operation(). User name,
 * password, text form and file path are fixed in that operation at the click. The order of the
 * combo box entries made in InitText() and the index read in operation() depend on each other.
 */
#include "ImportExportFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "LineEdit.h"
#include "PageDialogs.h"
#include "shell/MessageTexts.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kOneDeviceOnly = 120;
constexpr int kOpenTitle = 117;

PageSetup importExportSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_IMPORT_EXPORT;
    s.pagePointer = &DeviceInfo::importExportPage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

QLabel* ioLabel(QWidget* parent, const char* name, Qt::Alignment align)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(20, 25);
    l->setMaximumSize(120, 25);
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

LineEdit* ioEdit(QWidget* parent, const char* name)
{
    auto* e = new LineEdit(parent, 1000);
    e->setObjectName(QLatin1String(name));
    e->setFixedSize(80, 25);
    // Set before the constructor fills in the saved defaults, so those are held to 16 characters
    // as well.
    e->setMaxLength(16);
    return e;
}

QPushButton* ioButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(72, 25);
    return b;
}

}  // namespace

ImportExportFrame::ImportExportFrame(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::ImportExportModel, importExportSetup())
{
    setObjectName(QStringLiteral("ImportExportFrame"));
    resize(824, 384);
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("UpgradeFrameBottom"));
    labelUser_ = ioLabel(bar, "m_pLabelUserName", Qt::AlignRight);
    editUser_ = ioEdit(bar, "m_pEditUserName");
    labelPassword_ = ioLabel(bar, "m_pLabelPassword", Qt::AlignLeft);
    editPassword_ = ioEdit(bar, "m_pEditPassword");
    editPassword_->setEchoMode(QLineEdit::Password);
    labelEncode_ = ioLabel(bar, "m_pLabelEncode", Qt::AlignRight);
    comEncode_ = new QComboBox(bar);
    comEncode_->setObjectName(QStringLiteral("m_pComEncode"));
    comEncode_->setMinimumSize(120, 25);
    comEncode_->setMaximumSize(240, 25);
    btnExport_ = ioButton(bar, "m_pBtnExport");
    btnImport_ = ioButton(bar, "m_pBtnImport");
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{labelEncode_, comEncode_, btnExport_, btnImport_})
        bottomBar()->addWidget(w);
    addBusyWidget(btnExport_);
    addBusyWidget(btnImport_);

    const WZAppSetting* settings = appSetting();
    editUser_->setText(settings->defaultUser);
    editPassword_->setText(settings->defaultPassword);
    CheckBoxTableView* view = tableView();
    const int widths[][2] = {{0, 80}, {2, 100}, {4, editionIn({45}) ? 165 : 130}, {5, editionIn({60}) ? 220 : 150}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    // Comes after the loop, because it replaces the 100 just given to column 2 with 540.
    if (editionIn({34, 53})) {
        view->setColumnWidth(2, 540);
        view->setColumnWidth(11, 80);
    }
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPassword_, labelEncode_},
                                {editUser_, editPassword_}, {comEncode_});
    connect(btnExport_, &QPushButton::clicked, this, &ImportExportFrame::OnClickExport);
    connect(btnImport_, &QPushButton::clicked, this, &ImportExportFrame::OnClickImport);
    // Needs the labels, buttons and combo box in place, since it writes to them.
    InitText();
}

void ImportExportFrame::InitText()
{
    OperationPageFrame::InitText();
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    labelEncode_->setText(LoadStringFromID(281));
    btnExport_->setText(LoadStringFromID(113));
    btnImport_->setText(LoadStringFromID(114));
    // Refilled on every language or protocol change: the choice returns to plain text.
    comEncode_->clear();
    comEncode_->insertItem(0, LoadStringFromID(282));
    // The plain-text entry must stay at index 1: operation() compares the index with 1 to set
    // paramRawText.
    comEncode_->insertItem(1, LoadStringFromID(283));
    comEncode_->setCurrentIndex(1);
}

bool ImportExportFrame::isSetImportExportDone() const
{
    // The cast is needed because controller() cannot be called on a const page; all that is asked
    // of it is isDone().
    return const_cast<ImportExportFrame*>(this)->controller().isDone();
}

// Tests the selection first and the credentials second, so a click without either hears about the
// selection alone. Callers take an empty list as already reported and just return.
QList<DeviceInfo*> ImportExportFrame::checkedWithCredentials()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return {};
    if (editUser_->text().isEmpty() || editPassword_->text().isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return {};
    }
    return checked;
}

PageOperation ImportExportFrame::operation(WorkFn work, const QString& file)
{
    // Read once here and captured by value below, so edits made on the page while devices are
    // being worked on do not change the running operation.
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    const bool raw = comEncode_->currentIndex() == 1;
    PageOperation op;
    op.work = work;
    op.usesCheckTimer = false;
    // Puts the inputs into the record of the device it is given. The remaining account arguments
    // are passed empty or zero.
    op.prepare = [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, 0, 0, 0, 0);
        d.paramRawText = raw;
        // Export passes no file, and the record's import path is then left as it was.
        if (!file.isEmpty())
            d.importFilePath = file;
    };
    op.successStatuses = {16, 18};
    return op;
}

void ImportExportFrame::OnClickExport()
{
    const QList<DeviceInfo*> checked = checkedWithCredentials();
    if (checked.isEmpty())
        return;
    // Counted after the credentials test, so two checked devices without a password bring the
    // credentials message, not this one.
    if (checked.size() > 1) {
        PageDialogs::current().message(this, kOneDeviceOnly, kMessageTitle);
        return;
    }
    controller().start(checked, operation(&DeviceInfo::doExportWork, QString()));
}

void ImportExportFrame::OnClickImport()
{
    // The file comes first: an import with nothing checked asks for it, then says so.
    const QString file = PageDialogs::current().openFile(this, LoadStringFromID(kOpenTitle), QString());
    // An empty path, or one that names nothing on disk, ends the click without a message.
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    const QList<DeviceInfo*> checked = checkedWithCredentials();
    if (checked.isEmpty())
        return;
    // Unlike export, this takes as many devices as are checked, and they share the one file path.
    controller().start(checked, operation(&DeviceInfo::doImportWork, file));
}
