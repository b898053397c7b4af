// The finished review inbox. Arriving from the last invoice of the walk, the focus goes to what
// the page says, so that a keyboard or screen-reader user hears that the inbox is done.
try {
  if (document.referrer && new URL(document.referrer).pathname.startsWith('/invoices/')) {
    document.getElementById('review-done-title')?.focus();
  }
} catch {
  // An unreadable referrer: the focus starts at the top as on any page.
}
