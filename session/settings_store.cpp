/*
 * Keeps an in-memory content in step with the settings file. Reads go through take(), which
 * installs new bytes or records a fault, and then finish(), which does the slow part without the
 * mutex. Changes go through write(), which rereads the file under its lock, applies one change and
 * replaces it. Speeds and the step are set in memory at once and saved later by a writer thread.
 * Locks are taken in the order io, the file's lock, then mutex, the last held only briefly and not
 * across reading or replacing the file.
 */
#include "settings_store.h"

#include <signal.h>

namespace kvtrn5 {
namespace {

// Leaves out speeds, step and unknown keys, so a file that differs only in those does not count as
// an unseen change.
bool same_guards(const SettingsContent& a, const SettingsContent& b) {
    return a.limits == b.limits && a.legacy_limits == b.legacy_limits && a.presets == b.presets;
}

}  // namespace

void Behind::apply_to(SettingsContent& content) const {
    for (const auto& [pulse, rate] : speeds) content.speeds[pulse] = rate;
    if (step) content.step = step;
}

void Behind::forget(const Behind& written) {
    for (const auto& [pulse, rate] : written.speeds) {
        // The value is compared as well as the key: if 5000 was written for pulse 100 and 5200 was
        // set meanwhile, the entry stays for the next write.
        if (const auto now = speeds.find(pulse); now != speeds.end() && now->second == rate) speeds.erase(now);
    }
    if (step == written.step) step.reset();
}

Settings::Store::Taken Settings::Store::take(const SettingsFile::Read& read) {
    Taken taken;
    // An unchanged file yields an empty Taken, so nothing is reinstalled or told again.
    if (read.exists == seen.exists && read.bytes == seen.bytes && read.fault == seen.fault) return taken;
    seen = read;
    ++installs;
    ReadSettings parsed = read.fault.isEmpty() ? parse_settings(read.bytes, file->path()) : ReadSettings{};
    if (!read.fault.isEmpty()) parsed.fault = read.fault;
    if (!parsed.fault.isEmpty()) {
        if (parsed.fault != fault) unseen_change = true;
        fault = parsed.fault;
        taken.lines << fault;
        // Each damaged content is kept once, whatever its fault says.
        if (read.fault.isEmpty()) taken.damaged = read.bytes;
        return taken;  // the last good content stays, for what it is worth
    }
    if (!fault.isEmpty()) {
        fault.clear();
        unseen_change = true;
        // The writer's wait also requires an empty fault, so clearing it must wake the thread or
        // waiting speeds would sit until the next set_behind().
        wake.notify_all();  // the bookkeeping may be written again
    }
    notes = parsed.notes;
    taken.lines << notes;
    SettingsContent next = std::move(parsed.content);
    // Adoptions and waiting bookkeeping are laid over the file before the comparison below.
    // Without the adoptions, a file still holding the earlier layout would look like a change of
    // the guards at every new read.
    adopt(next);
    behind.apply_to(next);
    if (!same_guards(next, content)) unseen_change = true;
    content = std::move(next);
    return taken;
}

void Settings::Store::adopt(SettingsContent& next) const {
    for (const auto& [identity, adoption] : adopted) {
        const auto legacy = next.legacy_limits.find(adoption.key);
        if (legacy == next.legacy_limits.end()) continue;
        ControllerLimits& own = next.limits[identity];
        // Limits already kept under the identity win, and the earlier entry then stays where it
        // is. Once moved, the entry is erased, so a second identity with the same key finds
        // nothing.
        if (!own.empty()) continue;
        own = legacy->second;
        own.port = adoption.port;
        next.legacy_limits.erase(legacy);
    }
}

void Settings::Store::finish(Taken taken) {
    if (taken.damaged && !taken.lines.isEmpty()) {
        try {
            // When there are damaged bytes, take() has put the fault first in the lines, so the
            // copy's name is added to that message.
            taken.lines.front() += "; a copy is kept as " + file->keep_damaged_copy(*taken.damaged);
        } catch (const SettingsError& error) {
            taken.lines << QString::fromStdString(error.what());
        }
    }
    tell(taken.lines);
}

// Reports each line not reported before, outside the mutex.
void Settings::Store::tell(const QStringList& lines) {
    for (const QString& line : lines) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Looking up and recording are one step under the mutex, so two threads with the same
            // line report it once.
            if (!reported.insert(line).second) continue;
        }
        if (report) report(line);
    }
}

void Settings::Store::note_problem(const SettingsError& error) {
    const QString problem = QString::fromStdString(error.what());
    {
        std::lock_guard<std::mutex> guard(mutex);
        write_problem = problem;
    }
    tell({problem});
    tell_problem_changed();
}

void Settings::Store::tell_problem_changed() {
    // This mutex is not recursive, so a listener must not take it again, for instance to remove
    // itself.
    std::lock_guard<std::mutex> guard(listeners_mutex);
    for (const auto& [id, listener] : problem_listeners) listener();
}

// Under the file's lock: the file read afresh, `apply` made to it, the
// result written with the bookkeeping waiting. Call with `io` held.
bool Settings::Store::write(const std::function<bool(SettingsContent&)>& apply) {
    // Declared outside the try block so that the lock lasts until return, covering the read, the
    // change and the replacement.
    std::optional<SettingsFile::Lock> lock;
    SettingsFile::Read read;
    try {
        lock.emplace(file->lock());
        read = file->read();
    } catch (const SettingsError& error) {
        note_problem(error);
        throw;
    }
    Taken taken;
    {
        std::lock_guard<std::mutex> guard(mutex);
        taken = take(read);
    }
    finish(taken);
    SettingsContent next;
    Behind writing;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Checked again because the fresh read may have found damage that change() could not know
        // of.
        if (!fault.isEmpty()) throw SettingsError((fault + "; nothing was changed").toStdString());
        next = content;
        // content already includes the waiting bookkeeping, so this copy records what the new
        // bytes will carry.
        writing = behind;
    }
    if (!apply(next)) return false;
    const QByteArray bytes = settings_json(next);
    try {
        if (static_cast<std::size_t>(bytes.size()) > max_settings_bytes) {
            throw SettingsError("the settings would be larger than the " + std::to_string(max_settings_bytes / 1024) +
                                " KiB the file may hold; nothing was changed");
        }
        file->replace(bytes);
    } catch (const SettingsError& error) {
        note_problem(error);
        throw;
    }
    bool mended = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Recording our own bytes as seen keeps the next take() from treating this write as
        // someone else's change.
        seen = SettingsFile::Read{true, bytes, {}};
        ++installs;
        content = std::move(next);
        // Bookkeeping may have been set while the mutex was free. If step 0.1 was written and 0.2
        // set meanwhile, forget() keeps 0.2 and the next line puts it back into content.
        behind.forget(writing);
        behind.apply_to(content);
        notes.clear();  // the mistyped entries were not written back
        mended = !write_problem.isEmpty();
        write_problem.clear();
    }
    if (mended) tell_problem_changed();
    return true;
}

bool Settings::Store::change(const std::function<bool(SettingsContent&)>& apply) {
    if (!file) {
        std::lock_guard<std::mutex> guard(mutex);
        // Working on a copy leaves content untouched when apply refuses or throws.
        SettingsContent next = content;
        if (!apply(next)) return false;
        content = std::move(next);
        return true;
    }
    std::lock_guard<std::mutex> io_guard(io);
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!fault.isEmpty()) {
            throw SettingsError((fault + "; nothing is changed until the file is mended or set aside").toStdString());
        }
    }
    return write(apply);
}

void Settings::Store::write_behind() {
    if (!file) return;
    std::lock_guard<std::mutex> io_guard(io);
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (behind.empty() || !fault.isEmpty()) return;
    }
    try {
        write([](SettingsContent&) { return true; });
    } catch (const SettingsError&) {
        // Told through report and problem(); tried again a period later.
    }
}

void Settings::Store::set_behind(const std::function<void(Behind&)>& set) {
    std::lock_guard<std::mutex> guard(mutex);
    // The setter runs twice, on this empty Behind for content and then on the waiting one, so it
    // must give the same result each time and not call back into the store.
    Behind change;
    set(change);
    change.apply_to(content);
    if (!file) return;
    set(behind);
    if (!writer.joinable()) writer = std::thread([this] { run_writer(); });
    wake.notify_all();
}

void Settings::Store::run_writer() {
    // The program's signals are for its other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || (!behind.empty() && fault.isEmpty()); });
        // What comes in the period goes in one write.
        if (stopping || wake.wait_for(lock, kWriteBehindPeriod, [this] { return stopping; })) return;
        // write_behind() takes io and then this mutex itself, so holding it here would deadlock.
        // After a failed write the bookkeeping still waits, and the loop tries again.
        lock.unlock();
        write_behind();
        lock.lock();
    }
}

}  // namespace kvtrn5
