// Names the fields that hold something, never what they hold.
document.addEventListener('input', () => {
  const filled = [...document.querySelectorAll('input')].filter((input) => input.value !== '');
  document.getElementById('report').textContent = 'values in: ' + filled.map((input) => input.id).join(', ');
});
