#include "XlsxSheet.h"

#include "AsideFile.h"

#include <QFile>

#include <xlsxwriter.h>

XlsxSheet::~XlsxSheet()
{
    // An unsaved workbook is still closed (that frees it); what it wrote goes with the new file,
    // which the destructor of out_ drops.
    if (book_)
        workbook_close(book_);
}

void XlsxSheet::fail(int code)
{
    if (code != LXW_NO_ERROR && error_.isEmpty())
        error_ = QString::fromLatin1(lxw_strerror(static_cast<lxw_error>(code)));
}

bool XlsxSheet::open(const QString& path)
{
    if (book_ || out_ || path.isEmpty())
        return false;
    // The library opens and truncates the path it is given, so it is given the new file beside
    // the old one (a FIFO, on which its open would wait for ever, is refused here).
    out_ = std::make_unique<AsideFile>(path);
    if (out_->open() != RegularFile::Status::Ok) {
        error_ = out_->errorString();
        out_.reset();
        return false;
    }
    const QByteArray native = QFile::encodeName(out_->handlePath());
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(native.constData(), &options);
    if (!book_) {
        error_ = QStringLiteral("cannot create the workbook");
        return false;
    }
    sheet_ = workbook_add_worksheet(book_, nullptr);
    centred_ = workbook_add_format(book_);
    if (!sheet_ || !centred_) {
        error_ = QStringLiteral("cannot create the worksheet");
        return false;
    }
    format_set_align(centred_, LXW_ALIGN_CENTER);
    format_set_align(centred_, LXW_ALIGN_VERTICAL_CENTER);
    return true;
}

void XlsxSheet::setColumnWidth(int column, double width)
{
    if (sheet_ && column >= 1)
        fail(worksheet_set_column(sheet_, static_cast<lxw_col_t>(column - 1), static_cast<lxw_col_t>(column - 1),
                                  width, nullptr));
}

void XlsxSheet::centreRow(int row)
{
    if (sheet_ && row >= 1)
        fail(worksheet_set_row(sheet_, static_cast<lxw_row_t>(row - 1), LXW_DEF_ROW_HEIGHT, centred_));
}

void XlsxSheet::writeText(int row, int column, const QString& text)
{
    if (!sheet_ || row < 1 || column < 1)
        return;
    const QByteArray utf8 = text.toUtf8();
    // worksheet_write_string keeps "=..." as text; only worksheet_write_formula makes formulas.
    fail(worksheet_write_string(sheet_, static_cast<lxw_row_t>(row - 1), static_cast<lxw_col_t>(column - 1),
                                utf8.constData(), centred_));
}

void XlsxSheet::writeNumber(int row, int column, double value)
{
    if (sheet_ && row >= 1 && column >= 1)
        fail(worksheet_write_number(sheet_, static_cast<lxw_row_t>(row - 1), static_cast<lxw_col_t>(column - 1),
                                    value, centred_));
}

bool XlsxSheet::save()
{
    if (!book_)
        return false;
    const lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    sheet_ = nullptr;
    centred_ = nullptr;
    fail(closed);
    if (!error_.isEmpty() || !out_) {
        out_.reset();
        return false;
    }
    const bool committed = out_->commit();
    if (!committed)
        error_ = out_->errorString();
    out_.reset();
    return committed;
}
