/*
 * Lays out three sets of reset choices on one dialog, shows the set that `mode` selects and turns
 * the ticks into plain values on Confirm. The constructor creates all controls whatever the mode;
 * then CreateWidget hides the unused ones, InitText fills in the texts and CreateConnection
 * attaches the slots, so the controls must come before these three. Modes 0 and 1 share the two
 * network radio buttons, which networkChoice shows or hides. OnClickConfirm writes only the values
 * of its own mode, so they mean something only when `confirmed` is set.
 */
#include "DefaultSelection.h"

#include "CXmlLanguage.h"
#include "Edition.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The dialog itself has no layout: `place` is in dialog coordinates and does not follow a resize.
QWidget* box(QWidget* parent, const char* name, const QRect& place)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(place);
    return w;
}

// Each control is appended to the layout, so the order of the calls in the constructor is the
// order on screen, top to bottom in the columns and left to right in the button row.
template <typename T>
T* control(QWidget* parent, QLayout* layout, const char* name)
{
    auto* c = new T(parent);
    c->setObjectName(QLatin1String(name));
    layout->addWidget(c);
    return c;
}

}  // namespace

DefaultSelection::DefaultSelection(QWidget* parent, int m) : QDialog(parent), mode(m)
{
    setObjectName(QStringLiteral("DefaultSelection"));
    resize(457, 415);
    m_lTip = new QLabel(this);
    m_lTip->setObjectName(QStringLiteral("m_lTip"));
    m_lTip->setGeometry(110, 30, 241, 21);

    QWidget* media = box(this, "verticalLayoutWidget", QRect(180, 60, 91, 216));
    auto* mediaLayout = new QVBoxLayout(media);
    mediaLayout->setContentsMargins(0, 0, 0, 0);
    m_cAll = control<QCheckBox>(media, mediaLayout, "m_cAll");
    m_cAdvanced = control<QCheckBox>(media, mediaLayout, "m_cAdvanced");
    m_cAlarm = control<QCheckBox>(media, mediaLayout, "m_cAlarm");
    m_cDevice = control<QCheckBox>(media, mediaLayout, "m_cDevice");
    m_cDisplay = control<QCheckBox>(media, mediaLayout, "m_cDisplay");
    m_cIntelligent = control<QCheckBox>(media, mediaLayout, "m_cIntelligent");
    m_cNetwork = control<QCheckBox>(media, mediaLayout, "m_cNetwork");
    m_cPairing = control<QCheckBox>(media, mediaLayout, "m_cPairing");
    m_cRecord = control<QCheckBox>(media, mediaLayout, "m_cRecord");
    m_cSystem = control<QCheckBox>(media, mediaLayout, "m_cSystem");

    QWidget* http = box(this, "verticalLayoutWidget_3", QRect(80, 80, 93, 241));
    auto* httpLayout = new QVBoxLayout(http);
    httpLayout->setContentsMargins(0, 0, 0, 0);
    m_cHttpAll = control<QCheckBox>(http, httpLayout, "m_cHttpAll");
    m_cHttpChannel = control<QCheckBox>(http, httpLayout, "m_cHttpChannel");
    m_cHttpRecord = control<QCheckBox>(http, httpLayout, "m_cHttpRecord");
    m_cHttpEvent = control<QCheckBox>(http, httpLayout, "m_cHttpEvent");
    m_cHttpAlarm = control<QCheckBox>(http, httpLayout, "m_cHttpAlarm");
    m_cHttpAI = control<QCheckBox>(http, httpLayout, "m_cHttpAI");
    m_cHttpNetwork = control<QCheckBox>(http, httpLayout, "m_cHttpNetwork");
    m_cHttpDevice = control<QCheckBox>(http, httpLayout, "m_cHttpDevice");
    m_cHttpSystem = control<QCheckBox>(http, httpLayout, "m_cHttpSystem");

    QWidget* net = box(this, "verticalLayoutWidget_2", QRect(180, 280, 231, 41));
    auto* netLayout = new QVBoxLayout(net);
    netLayout->setContentsMargins(0, 0, 0, 0);
    m_rExceptNetwork = control<QRadioButton>(net, netLayout, "m_rExceptNetwork");
    m_rAll = control<QRadioButton>(net, netLayout, "m_rAll");

    // Its rectangle, x 150 to 311 and y 190 to 212, overlaps the media box at x 180 to 271 and y
    // 60 to 276. Only the controls inside the boxes are hidden, not the boxes themselves, so the
    // combo has to be created after them to lie on top and receive the clicks in mode 2.
    m_pComCloudType = new QComboBox(this);
    m_pComCloudType->setObjectName(QStringLiteral("m_pComCloudType"));
    m_pComCloudType->setGeometry(150, 190, 161, 22);

    QWidget* buttons = box(this, "horizontalLayoutWidget", QRect(90, 320, 251, 41));
    auto* row = new QHBoxLayout(buttons);
    m_bConfirm = control<QPushButton>(buttons, row, "m_bConfirm");
    row->addSpacing(40);
    m_bCancel = control<QPushButton>(buttons, row, "m_bCancel");
    m_bConfirm->setFixedSize(80, 25);
    m_bCancel->setFixedSize(80, 25);
    row->setAlignment(Qt::AlignCenter);

    CreateWidget();
    InitText();
    CreateConnection();
}

void DefaultSelection::CreateWidget()
{
    // The handler for the network box runs last because the Set calls also switch the shared radio
    // pair. The box starts unticked, so the handler hides the pair; without it the dialog would
    // open with the pair visible before network is chosen.
    if (mode == 0) {
        SetHttpTypeEnable(false);
        SetCloudTypeEnable(false);
        SetMediaTypeEnable(true);
        OnClickNetwork();
    } else if (mode == 1) {
        SetMediaTypeEnable(false);
        SetCloudTypeEnable(false);
        SetHttpTypeEnable(true);
        OnClickHttpNetwork();
    } else {
        // Both of these calls hide the shared radio pair, so no network handler has to run in this
        // mode.
        SetMediaTypeEnable(false);
        SetHttpTypeEnable(false);
        SetCloudTypeEnable(true);
    }
    // setWindowFlags hides a window that is already on screen, so it belongs here in construction,
    // before the dialog is run.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    if (editionIn({34, 53})) {
        setStyleSheet(QStringLiteral("background-color:#F5F5F5;"));
        // The dialog's style sheet also reaches its children, so the buttons need a background of
        // their own. From here on both carry the same object name, and a lookup by m_bConfirm or
        // m_bCancel no longer finds them; use the members instead.
        for (QPushButton* b : {m_bConfirm, m_bCancel}) {
            b->setObjectName(QStringLiteral("QPushButtonDefault"));
            b->setStyleSheet(QStringLiteral("background-color:#941A31"));
        }
    } else if (editionIn({57})) {
        setStyleSheet(QStringLiteral("background-color:rgb(243,245,244);"));
        for (QPushButton* b : {m_bConfirm, m_bCancel})
            b->setStyleSheet(QStringLiteral("background-color:#0CA0C7"));
    } else if (editionIn({58})) {
        setStyleSheet(QStringLiteral("background-color:rgb(185,185,185);"));
        for (QPushButton* b : {m_bConfirm, m_bCancel})
            b->setStyleSheet(QStringLiteral("background-color:rgb(222,31,38);"));
    } else if (editionIn({59})) {
        setStyleSheet(QStringLiteral("background-color:rgb(216,157,31);"));
        for (QPushButton* b : {m_bConfirm, m_bCancel}) {
            b->setObjectName(QStringLiteral("QPushButtonDefault"));
            b->setStyleSheet(QStringLiteral("background-color:rgb(243,108,33);"));
        }
    }
}

void DefaultSelection::InitText()
{
    setWindowTitle(LoadStringFromID(221));
    m_lTip->setText(LoadStringFromID(220));
    const std::pair<QAbstractButton*, int> texts[] = {
        {m_cAll, 235},         {m_cAdvanced, 209},   {m_cAlarm, 214},      {m_cDevice, 211},      {m_cDisplay, 207},
        {m_cIntelligent, 210}, {m_cNetwork, 215},    {m_cPairing, 213},    {m_cRecord, 208},      {m_cSystem, 212},
        {m_cHttpAll, 87},      {m_cHttpChannel, 236}, {m_cHttpRecord, 71}, {m_cHttpEvent, 194},   {m_cHttpAlarm, 67},
        {m_cHttpAI, 195},      {m_cHttpNetwork, 70}, {m_cHttpDevice, 68},  {m_cHttpSystem, 72},   {m_rExceptNetwork, 218},
        {m_rAll, 219},         {m_bConfirm, 216},    {m_bCancel, 217}};
    for (const auto& t : texts)
        t.first->setText(LoadStringFromID(t.second));
    // Cleared first so that another call does not add the entries twice; the choice then goes back
    // to index 0. The order of the numbers matters because OnClickConfirm stores the index: 0
    // stands for text 303, 1 for 302 and 2 for 301.
    m_pComCloudType->clear();
    for (int id : {303, 302, 301})
        m_pComCloudType->addItem(LoadStringFromID(id));
    m_pComCloudType->setCurrentIndex(0);
}

void DefaultSelection::CreateConnection()
{
    // `clicked` is not sent when code calls setChecked, so a slot that ticks boxes itself must
    // also call the handler that depends on them, as OnClickHttpSelectAll does.
    connect(m_cNetwork, &QCheckBox::clicked, this, &DefaultSelection::OnClickNetwork);
    connect(m_cHttpNetwork, &QCheckBox::clicked, this, &DefaultSelection::OnClickHttpNetwork);
    connect(m_rExceptNetwork, &QRadioButton::clicked, this, &DefaultSelection::OnClickExcept);
    connect(m_rAll, &QRadioButton::clicked, this, &DefaultSelection::OnClickAll);
    connect(m_bConfirm, &QPushButton::clicked, this, &DefaultSelection::OnClickConfirm);
    connect(m_bCancel, &QPushButton::clicked, this, &DefaultSelection::OnClickCancel);
    connect(m_cAll, &QCheckBox::clicked, this, &DefaultSelection::OnClickMediaSelectAll);
    connect(m_cHttpAll, &QCheckBox::clicked, this, &DefaultSelection::OnClickHttpSelectAll);
}

void DefaultSelection::SetMediaTypeEnable(bool on)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_cAll, m_cAlarm, m_cDevice, m_cDisplay, m_cRecord, m_cSystem,
                                                      m_cNetwork, m_cPairing, m_cAdvanced, m_cIntelligent, m_rAll,
                                                      m_rExceptNetwork}) {
        w->setEnabled(on);
        w->setVisible(on);
    }
}

void DefaultSelection::SetHttpTypeEnable(bool on)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_cHttpAI, m_cHttpAlarm, m_cHttpDevice, m_cHttpRecord,
                                                      m_cHttpSystem, m_cHttpChannel, m_cHttpNetwork, m_cHttpAll,
                                                      m_cHttpEvent, m_rAll, m_rExceptNetwork}) {
        w->setEnabled(on);
        w->setVisible(on);
    }
}

void DefaultSelection::SetCloudTypeEnable(bool on)
{
    m_pComCloudType->setEnabled(on);
    m_pComCloudType->setVisible(on);
}

void DefaultSelection::clearPair()
{
    // Without auto-exclusivity both can be unchecked; with it back on they stay one pair.
    m_rAll->setAutoExclusive(false);
    m_rExceptNetwork->setAutoExclusive(false);
    m_rAll->setChecked(false);
    m_rExceptNetwork->setChecked(false);
    m_rAll->setAutoExclusive(true);
    m_rExceptNetwork->setAutoExclusive(true);
}

// Either way the pair ends with neither button checked, so an earlier choice does not come back:
// tick network, pick an option, untick network and tick it again, and both buttons are empty.
void DefaultSelection::networkChoice(bool networkChecked)
{
    if (networkChecked) {
        for (QWidget* w : std::initializer_list<QWidget*>{m_rExceptNetwork, m_rAll}) {
            w->setEnabled(true);
            w->setVisible(true);
        }
        clearPair();
        return;
    }
    clearPair();
    for (QWidget* w : std::initializer_list<QWidget*>{m_rExceptNetwork, m_rAll}) {
        w->setVisible(false);
        w->setEnabled(false);
    }
}

void DefaultSelection::OnClickNetwork() { networkChoice(m_cNetwork->isChecked()); }
void DefaultSelection::OnClickHttpNetwork() { networkChoice(m_cHttpNetwork->isChecked()); }
void DefaultSelection::OnClickAll() { m_rExceptNetwork->setChecked(false); }
void DefaultSelection::OnClickExcept() { m_rAll->setChecked(false); }

void DefaultSelection::OnClickMediaSelectAll()
{
    // The nine boxes follow m_cAll, but not the other way round. It is only a shortcut:
    // OnClickConfirm reads the nine boxes and has no entry for m_cAll.
    const bool on = m_cAll->isChecked();
    for (QCheckBox* c : {m_cAdvanced, m_cAlarm, m_cDevice, m_cDisplay, m_cIntelligent, m_cNetwork, m_cPairing,
                         m_cRecord, m_cSystem})
        c->setChecked(on);
    // Ticking the network box from code sends no click, so the radio pair is brought in line by
    // hand. Edition 40 skips this and leaves the pair as it was.
    if (!editionIn({40}))
        OnClickNetwork();
}

void DefaultSelection::OnClickHttpSelectAll()
{
    const bool on = m_cHttpAll->isChecked();
    for (QCheckBox* c : {m_cHttpAI, m_cHttpAlarm, m_cHttpEvent, m_cHttpDevice, m_cHttpRecord, m_cHttpSystem,
                         m_cHttpChannel, m_cHttpNetwork})
        c->setChecked(on);
    OnClickHttpNetwork();
}

void DefaultSelection::OnClickConfirm()
{
    confirmed = true;
    if (mode == 0) {
        // The position is the only thing that tells a reader of the array which group a flag
        // belongs to, so this order and the list in the header must change together. Display and
        // network ticked with m_rAll chosen set entries 0, 4 and 10.
        mediaFlags = {m_cDisplay->isChecked(),  m_cRecord->isChecked(),         m_cAdvanced->isChecked(),
                      m_cIntelligent->isChecked(), m_cNetwork->isChecked(),     m_cDevice->isChecked(),
                      m_cSystem->isChecked(),   m_rExceptNetwork->isChecked(),  m_cPairing->isChecked(),
                      m_cAlarm->isChecked(),    m_rAll->isChecked()};
    } else if (mode == 1) {
        // The two detail flags count only while the network box is ticked, and `all` is decided
        // first, so at most one of them is true. Network with m_rExceptNetwork chosen gives
        // entries 3 and 8 true and 9 false; network with neither button chosen gives entry 3
        // without 8 or 9.
        const bool net = m_cHttpNetwork->isChecked();
        const bool all = net && m_rAll->isChecked();
        const bool except = !all && net && m_rExceptNetwork->isChecked();
        httpFlags = {m_cHttpChannel->isChecked(), m_cHttpRecord->isChecked(), m_cHttpAlarm->isChecked(), net,
                     m_cHttpDevice->isChecked(),  m_cHttpSystem->isChecked(), m_cHttpAI->isChecked(),
                     m_cHttpEvent->isChecked(),   except,                     all};
    } else {
        cloudType = m_pComCloudType->currentIndex();
    }
    accept();
}

void DefaultSelection::OnClickCancel()
{
    // Cancel closes with accept() too, so exec() returns Accepted for both buttons and its result
    // cannot tell them apart; the caller has to test `confirmed`. The flag arrays and cloudType
    // keep the values they had.
    confirmed = false;
    accept();
}
