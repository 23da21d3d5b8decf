// The parameter import and export page: save the parameter set of one checked device to a text
// file, or send one parameter file to every checked device. The encoding choice says whether the
// text travels as it is (index 1) or in base64 (index 0) on the web road. Built on the operation
// page frame, without a check timer: each device ends when its record reports the end.
#pragma once

#include "OperationPageFrame.h"

class LineEdit;
class QComboBox;
class QLabel;
class QPushButton;

class ImportExportFrame : public OperationPageFrame {
    Q_OBJECT
public:
    explicit ImportExportFrame(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetImportExportDone() const;

    LineEdit* userEdit() const { return editUser_; }
    LineEdit* passwordEdit() const { return editPassword_; }
    QComboBox* encodeCombo() const { return comEncode_; }
    QPushButton* exportButton() const { return btnExport_; }
    QPushButton* importButton() const { return btnImport_; }

public slots:
    void OnClickExport();
    void OnClickImport();

private:
    // The checked devices when the credentials are there; empty after the message.
    QList<DeviceInfo*> checkedWithCredentials();
    PageOperation operation(WorkFn work, const QString& file);

    QLabel* labelUser_;
    LineEdit* editUser_;
    QLabel* labelPassword_;
    LineEdit* editPassword_;
    QLabel* labelEncode_;
    QComboBox* comEncode_;
    QPushButton* btnExport_;
    QPushButton* btnImport_;
};
