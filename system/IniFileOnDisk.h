#pragma once
// INI files on disk: read, changed and written back safely, by the rules of text/IniFile.h.

#include <functional>
#include <string>
#include <string_view>

namespace System {

// Reads the INI file at path, passes its text to change (empty when the file is missing) and
// writes the text change returns back, all under one process-wide lock so that concurrent
// updates neither interleave nor lose each other's changes.
// The file is replaced atomically (a new file in the same folder, then a rename), so a crash never
// leaves it truncated; the new file keeps the old one's permission bits (and owner, where
// allowed). When change returns the text unchanged nothing is rewritten, but the file must still
// be writable. A file without any write permission bit counts as read-only even for root.
// The file is read only when it is a regular file (also through a symbolic link) of at most
// 1 MiB, opened without blocking, so nothing put in its place can hold or flood the caller.
// A file or folder that cannot be written, or a file that exists but cannot be read (its text
// would be lost), is not a regular file or is larger than 1 MiB, raises Exception
// "Unable to write to <path>" after change has run (with an empty text); the file stays as it was.
// Running out of descriptors raises "Out of file descriptors (the limit of open files is
// reached); <path> could not be opened" instead, for the file or the new file beside it.
// With IniFileWriters::Defer a file that another process or thread has open for writing (an
// editor that truncates and then writes) is neither passed to change nor replaced: false is
// returned, and the writer's close is the file's next change. The same holds for a writer that
// opens it while the new text is being written. Where the kernel cannot tell (no lease can be
// had on the file), the update goes on as with Ignore. A writer that has left the file alone
// for two seconds (a shared mapping kept) is not waited for: change then sees the text, but
// nothing is written and false is returned. True when the update was done.
enum class IniFileWriters { Ignore, Defer };
bool updateIniFile(const std::string& path, const std::function<std::string(std::string_view text)>& change,
                   IniFileWriters writers = IniFileWriters::Ignore);

// Reads the INI file at path by the same rules, without changing anything.
enum class IniFileRead { Missing, Read, Unusable };
IniFileRead readIniFile(const std::string& path, std::string& text);

// Creates the file at path with the text that text() gives, unless a file of that name exists
// (then text() is not called), making missing folders on the way with mode 0700. The text
// appears whole or not at all, and a file that another thread or process created meanwhile is
// never replaced. A failure leaves the file missing, for the update that follows to report; an
// error that text() raises passes out.
void createIniFileIfMissing(const std::string& path, const std::function<std::string()>& text);

} // namespace System
