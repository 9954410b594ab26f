// Texts the page derives from values; pure functions.

export function truncate(text, limit) {
  const value = String(text ?? "");
  return value.length > limit ? `${value.slice(0, limit)}...` : value;
}

export function localTime(date = new Date()) {
  return date.toLocaleTimeString();
}

// "YYYY-MM-DD" names a calendar day, not UTC midnight: read it as a local date so every
// time zone shows the same day. Anything else is read by the engine, and shown as given
// when it is no date at all.
export function formatReleaseDate(text) {
  const value = String(text ?? "");
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (day) {
    const [year, month, date] = [Number(day[1]), Number(day[2]) - 1, Number(day[3])];
    const local = new Date(year, month, date);
    if (local.getFullYear() === year && local.getMonth() === month && local.getDate() === date) {
      return local.toLocaleDateString();
    }
    return value;
  }
  const parsed = new Date(value);
  return Number.isNaN(parsed.getTime()) ? value : parsed.toLocaleDateString();
}
