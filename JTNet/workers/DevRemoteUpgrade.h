// Firmware upgrade transfer over the worker's own private-protocol socket: reads the image whole,
// then sends it in one of three forms (parts the device asks for, the whole image to a recorder's
// channels, or the raw image) and reports per-cent progress and one end code.
#pragma once

#include "CWZFile.h"
#include "JTNet.h"
#include "SideJob.h"
#include "worker_link.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wznet {

enum : uint32_t {
    JTNetMsgRemoteUpgradeClosed = 390,
    JTNetMsgRemoteUpgradeOK = 391,
    JTNetMsgRemoteUpgradeReadFileFail = 392,
    JTNetMsgRemoteUpgradeInvalidFile = 393,
    JTNetMsgRemoteUpgradePercent = 394,
    JTNetMsgRemoteUpgradeVerError = 395,
    JTNetMsgRemoteUpgrading = 396,
    JTNetMsgRemoteUpgradeVerSame = 397,
    JTNetMsgRemoteUpgradeLanguageError = 398,
    JTNetMsgRemoteInUserInterface = 399,
    JTNetMsgRemoteUpgradeIPCPercent = 402,
    MsgRemoteUpgradeWriteFlashInProgress = 764,
};

// The checksum of the transfer: CRC-32 (reflected 0xEDB88320) from a register of 0 and without
// the final inversion.
uint32_t upgrade_crc(uint32_t reg, const uint8_t* p, size_t n);

constexpr size_t kUpgradeImageHead = 276;
constexpr size_t kUpgradePartDesc = 92;
constexpr size_t kUpgradeChunk = 4096;
// What the transfer reads and sends at a time when it does not pause between chunks.
constexpr size_t kUpgradePiece = 256 * kUpgradeChunk;

class DevRemoteUpgrade {
public:
    explicit DevRemoteUpgrade(std::shared_ptr<DevConnection> conn);
    ~DevRemoteUpgrade();

    // Copies the parameters (the plain start reads neither the pause nor the extended mask).
    // False for a missing path or a variant outside 3 to 7.
    [[nodiscard]] bool SetParam(const JTNetRemoteUpgradeParam& p, bool ex);
    static void* TransFun(void* arg);
    // Sets the stop flag and resets the connection: nothing more of the image is sent, and no
    // report runs once this returns (one under way is waited for, unless this is called from it).
    // The caller then waits with WaitDone. True when the first stop found the whole transfer on
    // the wire (the image and the checksum that closes it, nothing of them left unsent): the
    // device has the image and its answer will not be heard.
    bool Stop();
    void WaitDone();

private:
    void StartTransfer();
    bool LoadImage();
    bool ReadAt(uint64_t offset, uint8_t* dst, size_t n);
    bool Connect(uint16_t main, const std::vector<uint8_t>& body, int recv_s, MsgBuf& answer);
    // Sends n bytes of the image from `offset` in chunks (`last`: the transfer's last writes). False
    // after a failed send (reported as 390) or a failed read of the file (not reported: the caller
    // reports 392).
    bool SendData(uint16_t main, uint64_t offset, size_t n, bool last = false);
    void UpgradeByParts(uint16_t main);
    void UpgradeChannels();
    void UpgradeWhole();
    bool SendChecksumAndCheck(uint16_t main, MsgBuf& answer);
    void FinalPercent();
    void Report(uint32_t code, uintptr_t value);
    bool ReportRefusal(uint16_t ack);
    bool FileNameField(uint8_t out[256]) const;
    bool ChannelsLeft() const;

    std::shared_ptr<DevConnection> conn_;
    worker_view view_;
    std::string path_;
    JTNetUpgradeCallback callback_ = nullptr;
    void* user_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t ext_mask_[8] = {};
    std::atomic<bool> stop_{false};
    std::mutex report_mu_;                      // held while a report runs
    std::atomic<bool> sent_whole_{false};       // the first stop's finding
    std::atomic<std::thread::id> reporting_{};  // the thread of that report
    wz_event done_{};
    worker_socket socket_{"upgrade"};
    CWZFile file_;
    CWZFileStamp stamp_;  // the file as it was loaded
    uint32_t seq_ = 0;
    uint64_t total_ = 0, sent_ = 0;
    int32_t last_percent_ = 0;
    uint32_t last_report_ms_ = 0;
    uint32_t crc_ = 0;
    int32_t variant_ = 0;
    int32_t pause_ms_ = 0;
    uint64_t image_size_ = 0;
    uint64_t file_pos_ = 0;  // where the stream stands (UINT64_MAX: unknown)
    uint32_t image_crc_ = 0;  // of the parts form's image check
    std::vector<uint8_t> piece_, heads_;
    std::vector<iovec> pieces_;
    SideJob crc_job_;  // the checksum of a piece while it is being sent
    int last_flash_percent_ = -1;
};

}  // namespace wznet
