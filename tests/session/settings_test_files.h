#pragma once
// Files for the settings store's tests: a temporary folder, and the bytes
// of a file written and read back whole.
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <ostream>

#include "settings.h"

namespace kvtrn5::test {

inline bool write_file(const QString& file, const QByteArray& bytes) {
    QFile out(file);
    return QDir().mkpath(QFileInfo(file).absolutePath()) && out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           out.write(bytes) == bytes.size();
}

// The file's bytes; none when it cannot be read.
inline std::optional<QByteArray> file_bytes(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    return in.readAll();
}

// The permission bits of a file or folder, -1 when it is not there.
inline int mode_of(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

// The damaged copies kept beside `file`, oldest name first.
inline QStringList damaged_copies(const QString& file) {
    const QFileInfo info(file);
    QStringList copies;
    for (const QString& name : QDir(info.path()).entryList({info.fileName() + ".damaged-*"}, QDir::Files, QDir::Name)) {
        copies << QDir(info.path()).filePath(name);
    }
    return copies;
}

}  // namespace kvtrn5::test

namespace kvtrn5 {

// How a failed check shows limits and positions.
inline void PrintTo(const Limits& limits, std::ostream* out) {
    *out << "{" << limits.low << ", " << limits.high << (limits.enabled ? ", on}" : ", off}");
}
inline void PrintTo(const Preset& preset, std::ostream* out) {
    *out << '"' << preset.name.toStdString() << "\" {";
    for (const auto& target : preset.targets) {
        if (target) {
            *out << *target << ' ';
        } else {
            *out << "- ";
        }
    }
    *out << "}";
}

}  // namespace kvtrn5
