// Shared by every page: notices can be dismissed.
for (const button of document.querySelectorAll('.notice-close')) {
  button.addEventListener('click', () => button.closest('.notice').remove());
}
