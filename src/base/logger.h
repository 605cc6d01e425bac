#ifndef BASE_LOGGER_H
#define BASE_LOGGER_H

// Tagged log lines on standard error:
// "%F/%T.uuuuuu TAG LEVEL:message". Components keep a static Logger with
// their own tag and format messages themselves.

#include <cstdio>

enum LogLevel {
    LOG_ERROR = 0,
    LOG_WARN = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
    LOG_TRACE = 4
};

class LoggerEngine {
public:
    virtual ~LoggerEngine() {}
    virtual void log(int level, const char* message, const char* tag) = 0;
};

class FileLoggerEngine : public LoggerEngine {
public:
    explicit FileLoggerEngine(FILE* file) : file(file) {}
    ~FileLoggerEngine() override;
    void log(int level, const char* message, const char* tag) override;

private:
    FILE* file;
};

class Logger {
public:
    Logger();
    explicit Logger(const char* tag);

    bool enabled(int lvl) const { return lvl <= level; }
    void log(int lvl, const char* message) const
    {
        if (lvl <= level && engine)
            engine->log(lvl, message, tag);
    }
    // printf-style; formats into a 1024-byte buffer.
    void logf(int lvl, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    int level;
    LoggerEngine* engine;
    const char* tag;
};

// Five characters each: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
const char* logLevelName(int level);

// The process-wide default engine (standard error, line-buffered) and level.
LoggerEngine* defaultLoggerEngine();
int& globalLogLevel();

#endif
