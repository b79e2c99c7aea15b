// The "back" link of a documentation page returns to the view the reader came from when the
// program's page is behind this one, and opens the program's page otherwise.
document.getElementById('back').addEventListener('click', (event) => {
  if (history.length > 1) {
    event.preventDefault()
    history.back()
  }
})
