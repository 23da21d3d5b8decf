// One worksheet written to an Office Open XML file (.xlsx) through libxlsxwriter: column widths,
// a centred format for whole rows, text and number cells, then one save that says whether it
// worked. Rows are written in ascending order (the library streams each finished row to a
// temporary file, so memory stays flat however many rows there are).
//
//   XlsxSheet sheet;
//   if (!sheet.open(path)) ...;
//   sheet.setColumnWidth(1, 15);
//   sheet.centreRow(1);  sheet.writeText(1, 1, "IP");  sheet.writeNumber(2, 2, 8000);
//   if (!sheet.save()) ... sheet.errorText();
//
// Rows and columns count from 1. Texts are always text cells: one that starts with "=" is never
// read as a formula. The file at `path` is replaced only by a saved workbook that is whole on the
// disk; until then, and after any failure, the old file stays as it was.
#pragma once

#include <QString>

#include <memory>

class AsideFile;

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

class XlsxSheet {
public:
    XlsxSheet() = default;
    ~XlsxSheet();
    XlsxSheet(const XlsxSheet&) = delete;
    XlsxSheet& operator=(const XlsxSheet&) = delete;

    // Starts a workbook with one worksheet for `path` (written by save()); false when the path
    // names no regular file (nor nothing) or its folder takes no new file.
    [[nodiscard]] bool open(const QString& path);
    void setColumnWidth(int column, double width);
    // Centres every cell of the row horizontally and vertically (call before its cells).
    void centreRow(int row);
    void writeText(int row, int column, const QString& text);
    void writeNumber(int row, int column, double value);
    // Writes the file; false when any write or the save failed (the old file is then kept).
    [[nodiscard]] bool save();
    QString errorText() const { return error_; }

private:
    void fail(int code);

    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_format* centred_ = nullptr;
    // The new file beside the old one, which the library writes through its own open.
    std::unique_ptr<AsideFile> out_;
    QString error_;
};
