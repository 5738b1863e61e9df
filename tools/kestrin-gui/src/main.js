// Placeholder page script: shows the connection state until the full page replaces it.
'use strict';

function showConnection(connected, symbol) {
  document.getElementById('status-dot').className = connected ? 'dot on' : 'dot';
  document.getElementById('status-text').textContent = connected ? 'Connected ' + (symbol || '') : 'Disconnected';
}

ShellBridge.listen('connection-status', function (event) {
  showConnection(event.payload.connected, event.payload.symbol);
});

ShellBridge.invoke('get_state').then(function (state) {
  showConnection(state.connected, state.symbol);
}, function () {});
