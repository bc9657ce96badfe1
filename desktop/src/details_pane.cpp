#include "details_pane.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QLocale>
#include <QPainter>
#include <algorithm>

#include "desktop_text.h"
#include "unit_text.h"

namespace tarnel_desktop {

RangesBar::RangesBar(QWidget* parent) : QWidget(parent) {
  setAccessibleName(Tr("Written ranges"));
  setMinimumHeight(12);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RangesBar::SetRanges(uint64_t total, std::vector<std::pair<uint64_t, uint64_t>> spans) {
  if (total == total_ && spans == spans_) return;
  total_ = total;
  spans_ = std::move(spans);
  update();
}

void RangesBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  painter.fillRect(frame, palette().base());
  if (total_ > 0) {
    const double scale = static_cast<double>(frame.width()) / static_cast<double>(total_);
    for (const auto& span : spans_) {
      const int left = frame.left() + static_cast<int>(static_cast<double>(span.first) * scale);
      const int right = frame.left() + static_cast<int>(static_cast<double>(span.second) * scale);
      painter.fillRect(
          QRect(QPoint(left, frame.top()), QPoint(std::max(left, right), frame.bottom())),
          palette().highlight());
    }
  }
  painter.setPen(palette().mid().color());
  painter.drawRect(frame);
}

DetailsPane::DetailsPane(QWidget* parent) : QWidget(parent) {
  setObjectName("details_pane");
  setAccessibleName(Tr("Details"));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(6, 4, 6, 4);
  form->setVerticalSpacing(2);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  static const char* const kCaptions[kFieldCount] = {
      "Name:",  "Link:",        "Final link:", "Folder:",  "Saved as:", "Size:",    "Done:",
      "Speed:", "Connections:", "Validators:", "Created:", "Finished:", "Options:", "Cause:"};
  for (int i = 0; i < kFieldCount; ++i) {
    values_[i] = new QLabel(this);
    values_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    values_[i]->setTextFormat(Qt::PlainText);
    values_[i]->setAccessibleName(Tr(kCaptions[i]));
    values_[i]->setMinimumWidth(1);  // long links are cut, not widening the window
    if (i == kCause) values_[i]->setWordWrap(true);
    form->addRow(Tr(kCaptions[i]), values_[i]);
    if (i == kConnections) {
      ranges_ = new RangesBar(this);
      form->addRow(Tr("Written:"), ranges_);
    }
  }
  Show();
}

void DetailsPane::SetRow(const TaskRow* row) {
  const QString path = row != nullptr ? row->path : QString();
  if (path != path_) facts_ = FileFacts();
  has_row_ = row != nullptr;
  row_ = row != nullptr ? *row : TaskRow();
  path_ = path;
  Show();
}

void DetailsPane::SetFacts(const QString& path, const FileFacts& facts) {
  if (path != path_) return;
  facts_ = facts;
  Show();
}

void DetailsPane::Show() {
  for (QLabel* value : values_) value->clear();
  if (!has_row_) {
    ranges_->SetRanges(0, {});
    return;
  }
  const TaskRow& r = row_;
  const QFileInfo file(r.path);
  values_[kName]->setText(r.name);
  values_[kLink]->setText(r.link);
  values_[kFinalLink]->setText(facts_.final_link.isEmpty() ? r.link : facts_.final_link);
  values_[kFolder]->setText(r.state == RowState::kQueued ? r.path : file.absolutePath());
  values_[kSavedAs]->setText(r.state == RowState::kQueued ? QString() : file.fileName());
  const int64_t total = r.total >= 0       ? r.total
                        : facts_.total > 0 ? static_cast<int64_t>(facts_.total)
                                           : -1;
  values_[kSize]->setText(total >= 0 ? BytesText(static_cast<uint64_t>(total)) : Tr("unknown"));
  const int64_t done = r.state == RowState::kFinished && total >= 0 ? total : r.received;
  values_[kDone]->setText(done >= 0 ? DoneOfText(done, total) : QString());
  values_[kSpeed]->setText(r.state == RowState::kDownloading ? SpeedText(r.bytes_per_second)
                                                             : QString());
  if (r.connections_asked > 0)
    values_[kConnections]->setText(
        Tr("%1 in use of %2").arg(r.connections).arg(r.connections_asked));
  QStringList validators;
  if (!facts_.etag.isEmpty()) validators << "ETag " + facts_.etag;
  if (!facts_.last_modified.isEmpty()) validators << "Last-Modified " + facts_.last_modified;
  values_[kValidators]->setText(validators.isEmpty() ? Tr("none") : validators.join("; "));
  // The running table's time is when the download was made; the finished
  // table's when it finished.
  if (r.state == RowState::kFinished)
    values_[kFinished]->setText(RowTimeText(r));
  else
    values_[kCreated]->setText(RowTimeText(r));
  QStringList options;
  if (r.connections_asked > 0) options << Tr("up to %1 connection(s)").arg(r.connections_asked);
  if (r.rate_limit > 0)
    options << Tr("speed limit %1").arg(SpeedText(static_cast<double>(r.rate_limit)));
  if (r.insecure) options << Tr("TLS certificates not verified");
  values_[kOptions]->setText(options.join(", "));
  values_[kCause]->setText(r.state == RowState::kFailed ? r.cause : QString());
  // The written ranges: a split file's as recorded, else the bytes from
  // the start.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (facts_.split && !facts_.spans.empty())
    spans = facts_.spans;
  else if (done > 0)
    spans.emplace_back(0, static_cast<uint64_t>(done));
  ranges_->SetRanges(total > 0 ? static_cast<uint64_t>(total) : 0, std::move(spans));
}

}  // namespace tarnel_desktop
