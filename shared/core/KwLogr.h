#pragma once
// Logger client: diagnostic lines to the log server, one record a line over a local socket.
// Logging is off unless the settings ("\Software\KWS\ReRevode", LogRunning) or the command line
// ("/L") switch it on. Tags beginning with "<" or "[" open a timed, indented section; tags
// beginning with ">" or "]" close the innermost one and show its time.
//
// Wire format: the client connects to LogServerSocketPath() ($KWS_LOG_SOCKET, else
// $XDG_RUNTIME_DIR/kws/ReRevode.sock) and sends for each entry one line: the message number in
// decimal, one blank, the entry's text (at most 254 bytes) with "\" written as \\, carriage
// return as \r and line feed as \n, then a line feed. The server answers each line with a line
// holding a decimal integer; 0 means refused and ends logging for the run. When no server
// listens, the command line in LogPath is started (without a shell) and waited for up to 2 s.
//
// A failing logger never stops the caller: an unexpected error turns logging off and is reported
// once (a warning through kw::Prompt); a missing or refusing server turns it off silently.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kw {

void Log(const std::string& Source, const std::string& Msg);
void LogEnter(const std::string& Source, const std::string& Msg = std::string());
void LogExit(const std::string& Source, const std::string& Msg = std::string());
// Fatal prompt with Source + ": " + Msg, then Log(Source, Msg).
void LogError(const std::string& Source, const std::string& Msg);

// Start-up of the module: remembers the starting folder, makes the program's folder the current
// directory, reads LogRunning when the logger's key exists, then the switches of the command line.
// Switches are whole arguments: "/L" on, "/l" off, "?" shows the switch list; an argument
// beginning with "-" is skipped; every other argument is left to the program.
void LogrInitialize(int argc, const char* const* argv);
// Shut-down: logs "KwLogr.Finalization" and closes the connection.
void LogrFinalize();

bool LogIsOn();
std::string LogServerSocketPath();
// The current directory before LogrInitialize changed it (so relative command-line paths can be
// resolved against it).
std::string StartupDirectory();

// For tests: back to the state before start-up (off, no server, level 0, number 0), and a clock
// of 32-bit milliseconds in place of the steady clock (empty restores it).
void LogrReset();
void LogrSetTickSource(std::function<uint32_t()> tick);
// How long to wait for the server's reply to one line (5,000 ms unless set).
void LogrSetReplyTimeout(int milliseconds);
uint32_t LogrMessageNumber();
int LogrLevel();

}  // namespace kw
