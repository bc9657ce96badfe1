// Downloads: a stopped or failed download continued from a new link.
#include <mutex>
#include <string>

#include "LinkRefresh.h"
#include "desktop_text.h"
#include "downloads.h"

namespace tarnel_desktop {

// What a continuation from a new link checks its refusal by: the version
// and link the record held, and the last answer head the start read.
struct RefreshCheck {
  hostkit::FileVersion recorded;
  std::string old_link;
  std::mutex mutex;
  std::string last_head;  // guarded by mutex
};

void Downloads::ContinueFrom(const QString& new_link, const QString& save_path) {
  const std::string link = new_link.toStdString();
  const std::string path = save_path.toStdString();
  RunOn(serial_, [this, link, path, new_link, save_path] {
    auto check = std::make_shared<RefreshCheck>();
    const hostkit::PartialFile partial = hostkit::CheckPartialFile(std::string(), path);
    bool ok = partial.kind != hostkit::PartialFile::kMissing && !partial.in_use &&
              hostkit::FindRecordedVersion(path, &check->recorded, &check->old_link);
    // The engine continues a file from the link its record names.
    ok = ok && hostkit::RelinkRecord(path, link);
    Post([this, ok, check, new_link, save_path] {
      if (!ok) {
        emit refreshRefused(save_path, new_link,
                            Tr("there is no partial download of this file to continue"));
        return;
      }
      hostkit::StartRequest request;
      request.link = new_link.toStdString();
      request.path = save_path.toStdString();
      request.stored_options = true;
      // Never by emptying the file: another version, or a whole file sent
      // instead of the missing bytes, refuses the start.
      request.options.keep_changed_partial = true;
      const bool validated =
          !check->recorded.etag.empty() || !check->recorded.last_modified.empty();
      request.kind = validated ? TARNEL_START_CONTINUE : TARNEL_START_CONTINUE_ANY;
      if (!validated) request.options.keep_partial = 2;
      request.options.on_head = [check](bool outgoing, const std::string& head) {
        if (outgoing) return;
        std::lock_guard<std::mutex> lock(check->mutex);
        check->last_head = head;
      };
      Job job;
      job.link = new_link;
      job.save_path = save_path;
      job.refresh = check;
      jobs_.push_back(job);
      Queue(std::move(request));
    });
  });
}

void Downloads::StartOver(const QString& new_link, const QString& save_path) {
  const std::string path = save_path.toStdString();
  RunOn(serial_, [this, path, new_link, save_path] {
    hostkit::DownloadOptions options;
    if (store_ != nullptr) store_->Find(path, &options);
    Post([this, options, new_link, save_path] {
      StartWith(new_link, save_path, QString(), options);
    });
  });
}

void Downloads::OnRefreshRefused(int index, bool other_version) {
  Job& job = jobs_[static_cast<size_t>(index)];
  std::shared_ptr<RefreshCheck> check = std::move(job.refresh);
  std::string head;
  {
    std::lock_guard<std::mutex> lock(check->mutex);
    head = check->last_head;
  }
  hostkit::RefreshVerdict verdict =
      hostkit::JudgeRefresh(check->recorded, hostkit::VersionOfHead(head));
  // It did not send the missing bytes of that version, whatever its head said.
  if (verdict == hostkit::RefreshVerdict::kAgrees)
    verdict = hostkit::RefreshVerdict::kLengthDiffers;
  const QString why = Tr(hostkit::RefreshVerdictText(verdict));
  const std::string path = job.save_path.toStdString();
  const std::string old_link = check->old_link;
  const QString save_path = job.save_path, new_link = job.link;
  RunOn(serial_, [this, path, old_link, save_path, new_link, why, other_version] {
    hostkit::RelinkRecord(path, old_link);
    if (other_version)
      Post([this, save_path, new_link, why] { emit refreshRefused(save_path, new_link, why); });
  });
}

}  // namespace tarnel_desktop
