// The factory identity values of the device information page: the check of the eight inputs and
// the 1,032-byte identity record (parameter 700) built from the checked ones. The key ID and the
// board ID travel beside the record, as texts.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>

class FactoryIdentity {
public:
    enum Field { KeyId, BoardId, MainBoardName, ProductType, DeviceType, DeviceName, FunctionCode, CustomType, FieldCount };
    static constexpr int kRecordSize = 1032;

    struct Input {
        std::array<QString, FieldCount> text;
        std::array<bool, FieldCount> checked{};
    };
    // The first failed rule: a message number and the field it concerns; message 0 when valid.
    struct Verdict {
        int message = 0;
        int field = -1;
    };

    static Verdict check(const Input& in, int edition);
    // The record of the checked values (size, field mask, fields); call after check() passed.
    static QByteArray record(const Input& in);
    // True when every checked value is one the web API's factory set carries (device type,
    // device name).
    static bool webWritable(const Input& in);
};
