/*
 * Answers the web engine's requests for page files out of the embedded table. Only GET is served,
 * the URL's path is the lookup key, and each way to fail ends the job with its own error code.
 */
#include "shell/src/bridge/page_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/src/bridge/identity.hpp"

namespace tavrel::bridge {

PageScheme::PageScheme(EmbeddedFiles files, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), files_(files) {}

void PageScheme::registerScheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page gets local storage and other secure-context APIs.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void PageScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString path = job->requestUrl().path();
  const EmbeddedFile* file = files_.find(path);
  if (file == nullptr) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  std::optional<QByteArray> bytes = EmbeddedFiles::decompress(*file);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The engine reads the buffer after this method has returned, so the job owns it and takes it
  // along when it is deleted. It must be open for reading before it is handed over.
  auto* buffer = new QBuffer(job);
  buffer->setData(std::move(*bytes));
  buffer->open(QIODevice::ReadOnly);
  job->reply(EmbeddedFiles::mimeType(path), buffer);
}

}  // namespace tavrel::bridge
